// What the network layer's service files tell each other.
#pragma once

struct net_device;

namespace kernel {
// dev is being unregistered: a packet generator run on it ends now
// (pktgen.cpp).
void pktgen_netdev_gone(net_device* dev);
}  // namespace kernel
