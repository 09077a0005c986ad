// The Parakeet test-model writer of the engine tests, compiled into this program as well (its
// own program compiles it inside a batch, so the file itself is not a source of its own here).
#include "engine_parakeet/tiny_model.cpp"
