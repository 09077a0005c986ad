// The tiny Canary model of the Canary tests, built into this program as well.
#include "engine_canary/tiny_model.cpp"  // NOLINT(bugprone-suspicious-include)
