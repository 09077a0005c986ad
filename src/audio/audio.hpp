// Audio: recording options and the recording manager, signals, decoding and import, the processing chain.
#pragma once

#include "audio/detail/audio_split.hpp"
#include "audio/detail/decode.hpp"
#include "audio/detail/import_preview.hpp"
#include "audio/detail/pipeline/chain.hpp"
#include "audio/detail/pipeline/encode.hpp"
#include "audio/detail/pipeline/journal.hpp"
#include "audio/detail/recording_config.hpp"
#include "audio/detail/recording_manager.hpp"
#include "audio/detail/signals.hpp"
#include "audio/detail/stored_audio.hpp"
#include "audio/detail/wav.hpp"
