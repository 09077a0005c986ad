// The Canary test-model writer of the engine tests, compiled into this program as well.
#include "engine_canary/tiny_model.cpp"
