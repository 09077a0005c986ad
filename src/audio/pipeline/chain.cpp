// Building and driving the processing chain.
#include "audio/detail/pipeline/chain.hpp"

#include <cmath>

#include "audio/pipeline/detail/resample.hpp"
#include "audio/pipeline/detail/tempo.hpp"

namespace orvi::audio {

// The stage order is fixed by the rates: the denoiser works at the processing rate, while tempo
// change and encoder work at the archive rate. The first resampler is left out when the device
// already delivers the processing rate, and the tempo stage when the factor is 1.
Result<ProcessingChain> build_processing_chain(std::uint32_t capture_rate, const RecordingConfig& config,
                                               SuppressorFactory make_suppressor) {
    if (capture_rate < kMinimumCaptureRate) return fail("The microphone reported an unsupported sample rate.");
    const RecordingConfig options = normalize_recording_config(config);
    ProcessingChain chain;
    if (capture_rate != kProcessingRate) {
        ORVI_TRY(auto to_48k, new_resample_stage(capture_rate, kProcessingRate));
        chain.stages.push_back(std::move(to_48k));
    }
    ORVI_TRY(auto suppressor, make_suppressor());
    DenoiseOptions denoise;
    denoise.threshold = voice_threshold_for(options.silenceSensitivity);
    denoise.cut_silence = options.cutSilence;
    denoise.minimum_pause_ms = options.minimumPauseMs;
    chain.stages.push_back(std::make_unique<DenoiseStage>(std::move(suppressor), denoise));
    ORVI_TRY(auto to_16k, new_resample_stage(kProcessingRate, kArchiveRate));
    chain.stages.push_back(std::move(to_16k));
    const double tempo = options.speedFactor;
    if (tempo != 1.0) chain.stages.push_back(std::make_unique<TempoStage>(tempo));
    // The encoder gets the tempo only to record it in the archive's comment header; the audio
    // reaching it has already been changed.
    ORVI_TRY(chain.encoder, new_opus_stream_encoder(tempo));
    return chain;
}

Status push_chain_samples(ProcessingChain& chain, std::span<const float> samples, bool finish) {
    if (chain.finished) return fail("Audio processing is already complete.");
    // The whole block is checked before any state changes, so a rejected block leaves the chain as
    // it was and can be followed by another.
    for (float s : samples)
        if (!std::isfinite(s)) return fail("Audio contains invalid samples.");
    chain.finished = finish;
    chain.input_buffer.assign(samples.begin(), samples.end());
    for (auto& stage : chain.stages) {
        // Stages append to their output, so the buffer has to be empty first. After each swap the
        // newest result is in input_buffer, which is also where the encoder finds it after the
        // last stage.
        chain.output_buffer.clear();
        ORVI_CHECK(stage->process(chain.input_buffer, finish, chain.output_buffer));
        std::swap(chain.input_buffer, chain.output_buffer);
    }
    // The journal receives the fully processed samples, the same ones the encoder is given next.
    if (chain.journal) chain.journal->append(chain.input_buffer);
    return push_opus_samples(*chain.encoder, chain.input_buffer, finish);
}

// Needs an earlier push with finish set; otherwise the encoder has not been finalised and its
// error is returned.
Result<OpusArchive> finish_processing_chain(ProcessingChain chain) {
    chain.stages.clear();
    return finish_opus_stream(std::move(chain.encoder));
}

std::optional<std::chrono::milliseconds> chain_trailing_silence(const ProcessingChain& chain) {
    for (const auto& stage : chain.stages)
        if (auto answer = stage->trailing_silence()) return answer;
    return std::nullopt;
}

}  // namespace orvi::audio
