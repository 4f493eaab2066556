// The float peer compiled with -O3 -march=native (bench/CMakeLists.txt).
#include "bench/float_peer.h"

namespace velcvx::bench {

void processFloatPeerNative(FloatPeerState& peer, const float* in, float* out, int32_t frames) {
  processFloatPeer(peer, in, out, frames);
}

}  // namespace velcvx::bench
