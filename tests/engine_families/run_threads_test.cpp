// The threads a run computed on, as every family reports them: the session's count is a ceiling
// that the engine lowers to the processors other work leaves idle, and the text stays the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api.hpp"
#include "families.hpp"
#include "parakeet/parakeet.hpp"
#include "support/engine_log.hpp"
#include "support/engine_model.hpp"
#include "support/speech_like_audio.hpp"
#include "support/temp_dir.hpp"
#include "threads.hpp"
#include "transcribe.h"

namespace {

using families_test::all_families;
using families_test::Family;

// The idle processors the engine sees while it lives, whatever the machine's load.
class FixedIdle {
public:
    explicit FixedIdle(int count) { transcribe::fix_idle_processors(count); }
    ~FixedIdle() { transcribe::fix_idle_processors(0); }
    FixedIdle(const FixedIdle&) = delete;
    FixedIdle& operator=(const FixedIdle&) = delete;
};

struct Ran {
    transcribe_status status = -1;
    std::string text;
    transcribe_timings timings{};
};

Ran run_once(const orvi::testing::LoadedModel& l, const std::vector<float>& audio) {
    // Whisper's fallback temperatures draw from a fresh seed per run unless one is given.
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.seed = 7;
    if (transcribe_model_supports_extension(l.model, TRANSCRIBE_EXT_KIND_RUN, TRANSCRIBE_TAG_WHRN)) params.ext = &ext;
    Ran out;
    out.status = orvi::testing::run_audio(l, audio, &params);
    out.text = transcribe_result_text(l.session);
    transcribe_timings_init(&out.timings);
    EXPECT_EQ(transcribe_result_timings(l.session, &out.timings), TRANSCRIBE_OK);
    return out;
}

TEST(FamilyRun, TimingsReportTheThreadsTheRunTook) {
    if (transcribe::available_processors() < 2) GTEST_SKIP() << "the ceiling of two threads needs two processors";
    for (const Family& f : all_families()) {
        SCOPED_TRACE(f.name);
        gguf_writer::GgufBuilder b;
        f.build(b);
        orvi::testing::TempDir dir;
        const auto path = dir.file("tiny.gguf");
        ASSERT_TRUE(b.write(path.string()));
        orvi::testing::LoadedModel l;
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = 2;
        ASSERT_EQ(orvi::testing::load_with_session(path, l, &sp), TRANSCRIBE_OK);
        const std::vector<float> audio = orvi::testing::speech_like_audio(f.clip_samples);

        transcribe_timings before;
        transcribe_timings_init(&before);
        ASSERT_EQ(transcribe_result_timings(l.session, &before), TRANSCRIBE_OK);
        EXPECT_EQ(before.n_threads, 0);

        Ran idle;
        {
            const FixedIdle fixed(64);
            orvi::testing::EngineLogCapture log({transcribe::LOG_INFO});
            idle = run_once(l, audio);
            EXPECT_FALSE(log.contains("transcribe_run:")) << log.all();
        }
        // A tiny model may talk until its budget ends: 18 comes with the whole result.
        ASSERT_TRUE(idle.status == TRANSCRIBE_OK || idle.status == TRANSCRIBE_ERR_TRUNCATED) << idle.status;
        EXPECT_EQ(idle.timings.n_threads, 2);
        // Parakeet's transducer steps on ggml's own cell graph take half; on the LSTM op of its
        // own, the graphs' count. GigaAM's search keeps a head this small on one thread.
        const std::string name = f.name;
        const int steps =
            (name == "parakeet" && !transcribe::parakeet::lstm_step_available()) || name == "gigaam" ? 1 : 2;
        EXPECT_EQ(idle.timings.n_step_threads, steps);

        Ran busy;
        {
            const FixedIdle fixed(1);
            orvi::testing::EngineLogCapture log({transcribe::LOG_INFO});
            busy = run_once(l, audio);
            const auto lines = log.lines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                return line.rfind("transcribe_run: ", 0) == 0 &&
                       line.find(" ran on 1 of 2 threads") != std::string::npos;
            })) << log.all();
        }
        ASSERT_EQ(busy.status, idle.status);
        EXPECT_EQ(busy.timings.n_threads, 1);
        EXPECT_EQ(busy.timings.n_step_threads, 1);
        EXPECT_EQ(busy.text, idle.text);

        // A record of the first layout gets the four durations and nothing past them.
        struct {
            transcribe_timings t;
            int64_t guard;
        } first{};
        std::memset(&first, 0x5a, sizeof first);
        transcribe_session_params_init(reinterpret_cast<transcribe_session_params*>(&first.t));
        ASSERT_EQ(transcribe_result_timings(l.session, &first.t), TRANSCRIBE_OK);
        EXPECT_EQ(first.t.struct_size, 24u);
        EXPECT_EQ(first.t.n_threads, 0x5a5a5a5a);
        EXPECT_EQ(first.t.n_step_threads, 0x5a5a5a5a);
    }
}

}  // namespace
