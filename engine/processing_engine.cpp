#include "engine/processing_engine.h"

#include "engine/processing_engine_impl.h"

namespace velcvx {

// The product's engine, built once.
template class BasicProcessingEngine<LevelerStage, FilterBankStage>;

}  // namespace velcvx
