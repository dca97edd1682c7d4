#pragma once
#include <cstring>
using std::memcmp;
using std::memcpy;
using std::memset;
using std::strlen;
