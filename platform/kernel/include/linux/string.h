#pragma once
#include <cstring>
using std::memcpy;
using std::memset;
using std::memcmp;
using std::strlen;
