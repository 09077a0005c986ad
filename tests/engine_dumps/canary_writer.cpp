// The Canary test-model writer, compiled into this program as well (its folder's program builds
// it as one of its own sources).
#include "engine_canary/tiny_model.cpp"
