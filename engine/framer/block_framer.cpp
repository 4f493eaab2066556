#include "engine/framer/block_framer.h"

namespace velcvx {

// The two instances the engine uses are compiled once here.
template class BlockFramer<1024>;
template class BlockFramer<240>;

}  // namespace velcvx
