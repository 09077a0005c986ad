// The Canary and Parakeet tiny models of their own tests, built into this program as well.
#include "engine_canary/tiny_model.cpp"    // NOLINT(bugprone-suspicious-include)
#include "engine_parakeet/tiny_model.cpp"  // NOLINT(bugprone-suspicious-include)
