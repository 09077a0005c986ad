// Lab evaluation export: archive layout checked with unzip, the CSV read back by Python's csv
// module, the manifest by jq; export marks; trimmed copies.
#include <gmock/gmock.h>

#include <fstream>

#include "base/files.hpp"
#include "fixture.hpp"
#include "support/process.hpp"

namespace orvi::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Output of a shell command (stdout), with its exit code.
orvi::testing::ToolRun run(const std::string& cmd) {
    // Only stdout is returned, so the exact comparisons below are not mixed with text a tool
    // prints to stderr.
    return orvi::testing::run_tool(cmd, orvi::testing::Streams::StdoutOnly);
}

// The archive lives in the same temporary folder as the database, so each test starts without one,
// and jq() reads whatever the last export_all() of that test wrote.
class Export : public OpenDatabase {
protected:
    fs::path zip() { return folder / "export.zip"; }
    Result<database::LabExportResult> export_all(std::optional<std::string> from = std::nullopt,
                                                 std::optional<std::string> to = std::nullopt) {
        return database::export_lab_archive(db(), zip(), from, to);
    }
    // The filter is placed between single quotes for the shell, so it must not contain one itself;
    // double quotes pass through. With -c jq prints each result on one line, and the final newline
    // is cut so that expectations can be bare JSON.
    std::string jq(const std::string& filter) {
        auto [status, out] = run("unzip -p '" + zip().string() + "' manifest.json | jq -c '" + filter + "'");
        EXPECT_EQ(status, 0);
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};

TEST_F(Export, ArchiveCsvAndManifestReadBackWithStandardTools) {
    auto a = record("a", "first text", "2026-12-01T10:00:00+00:00");
    // The comma and the quotes force CSV quoting. It also differs from the text, which shows that
    // the CSV takes this field while the manifest title comes from "first text".
    a.text_original = "first, \"quoted\" text";
    a.duration_ms_raw = 1234;
    // Zero must come out as 0.000 seconds, not as an empty column.
    a.duration_ms_sent = 0;
    a.stages_json = "[{\"name\":\"upload\",\"ms\":5}]";
    ASSERT_TRUE(database::store_audio_file(db(), a, std::string("OggS audio bytes")).ok());
    // A line break and a comma within one value: the CSV record then spans two physical lines.
    ASSERT_TRUE(*database::set_reference_text(db(), "a", "line one\nline two, with comma"));
    ASSERT_TRUE(database::store_trimmed_audio("a", db(), "OggS trimmed").ok());
    // This must run before b is saved: the SELECT covers every run stored so far, which is only
    // that of a. The run of b therefore has no raw response, and the manifest has to build one.
    exec(db(), "INSERT INTO lab_raw_responses SELECT id,'{\"provider\":\"x\"}' FROM dictation_runs");
    auto b = record("b", "second", "2026-12-02T10:00:00+00:00");
    // The CSV passes this text on unchanged, while the manifest shows an empty stages array for
    // it.
    b.stages_json = "not json";
    save(b);
    exec(db(), "UPDATE dictation_runs SET credits_used=0.5 WHERE dictation_id='b'");

    auto result = export_all();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->dictation_count, 2);
    EXPECT_EQ(result->path, zip().string());

    // The -t option unpacks every entry in memory and compares its checksum, so a damaged entry
    // gives a non-zero exit code.
    auto [test_status, test_out] = run("unzip -t '" + zip().string() + "'");
    EXPECT_EQ(test_status, 0) << test_out;
    auto [list_status, listing] = run("unzip -Z -l '" + zip().string() + "'");
    EXPECT_THAT(listing, HasSubstr("samples.csv"));
    // Entry order, compression and the 1980 date.
    auto [v_status, verbose] = run("unzip -v '" + zip().string() + "' | awk 'NF==8 && $5 ~ /^19/ {print $2\" \"$5\" \"$8}'");
    // The awk filter keeps rows of eight columns whose fifth, the date, starts with 19, which
    // drops the header and the totals. The two text files are deflated and the audio is stored as
    // it is.
    EXPECT_EQ(verbose,
              "Defl:N 1980-01-01 samples.csv\nDefl:N 1980-01-01 manifest.json\nStored 1980-01-01 audio/a.ogg\n"
              "Stored 1980-01-01 audio/a.trimmed.ogg\n");

    // splitlines(True) keeps the line ends, which the csv module needs to rebuild a quoted field
    // that spans lines. Line breaks inside fields are then printed as a backslash and an n, so
    // each record fills one output line.
    const std::string py =
        "import csv,sys,zipfile\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "raw=z.read('samples.csv').decode('utf-8')\n"
        "rows=list(csv.reader(raw.splitlines(True)))\n"
        "print(len(raw.split('\\n')[0])+1)\n"
        "for r in rows: print('|'.join(x.replace('\\n','\\\\n') for x in r))\n";
    { std::ofstream(folder / "read.py") << py; }
    // The stream that wrote the script was a temporary, so the file is closed and complete before
    // Python opens it.
    auto [py_status, py_out] = run("python3 '" + (folder / "read.py").string() + "' '" + zip().string() + "'");
    ASSERT_EQ(py_status, 0) << py_out;
    // 187 is the header line in characters: 172 for the fifteen names, 14 commas and one newline.
    // A carriage return, a byte order mark or quoted names would change it. In the rows, 1234 ms
    // becomes 1.234, and b has empty columns for its missing audio and reference text.
    EXPECT_EQ(py_out,
              "187\n"
              "sample_id|source|audio_file|duration_seconds|recorded_at|original_transcript|corrected_transcript|notes|"
              "recipe_id|recipe_name|slot|credits_used|total_ms|duration_sent_seconds|stages_json\n"
              "a|orvi-typing|audio/a.ogg|1.234|2026-12-01T10:00:00+00:00|first, \"quoted\" text|line one\\nline two, with "
              "comma||direct|Direkt|transcription|0.500000|321|0.000|[{\"name\":\"upload\",\"ms\":5}]\n"
              "b|orvi-typing||1.234|2026-12-02T10:00:00+00:00|second|||direct|Direkt|transcription|0.500000|321|1.000|"
              "not json\n");

    EXPECT_EQ(jq("[.format,.version,(.dictations|length)]"), "[\"orvi-typing-eval\",1,2]");
    // The four backslashes reach jq as two, and its string reader leaves one, so the plus sign is
    // matched literally.
    EXPECT_EQ(jq(".exported_at|test(\"\\\\+00:00$\")"), "true");
    EXPECT_EQ(jq("keys"), "[\"dictations\",\"exported_at\",\"format\",\"version\"]");
    EXPECT_EQ(jq(".dictations[0]|[.reference_text,.trimmed_audio_file,.title]"),
              "[\"line one\\nline two, with comma\",\"audio/a.trimmed.ogg\",\"first text\"]");
    EXPECT_EQ(jq(".dictations[0].runs[0].raw_response"), "{\"provider\":\"x\"}");
    // Without a stored response the object is put together from the run's own values.
    EXPECT_EQ(jq(".dictations[1].runs[0].raw_response"),
              "{\"credits_used\":0.5,\"recipe_id\":\"direct\",\"slot\":\"transcription\",\"stages\":[],"
              "\"text\":\"second\",\"total_ms\":321}");
    EXPECT_EQ(jq(".dictations[1]|[.reference_text,.trimmed_audio_file,.dictation.audio_path]"), "[null,null,null]");
    EXPECT_EQ(jq(".dictations[0].dictation|keys|.[0:3]"), "[\"audio_path\",\"audio_sample_rate\",\"created_at\"]");
    // The raw bytes of the manifest: two-space indentation, sorted keys.
    auto [m_status, manifest] = run("unzip -p '" + zip().string() + "' manifest.json | head -3");
    EXPECT_EQ(manifest, "{\n  \"dictations\": [\n    {\n");

    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM lab_exported_dictations"), 2);
    // The export state and the mark of each dictation carry one and the same time.
    EXPECT_EQ(text_of(db(), "SELECT value FROM lab_state WHERE key='last_export_at'"),
              text_of(db(), "SELECT exported_at FROM lab_exported_dictations WHERE dictation_id='a'"));
}

TEST_F(Export, DateBoundsCompareTexts) {
    save(record("early", "x", "2026-12-01T10:00:00+00:00"));
    save(record("late", "x", "2026-12-02T00:00:00+00:00"));
    // The lower bound lets "early" in because a text sorts after its own prefix:
    // "2026-12-01T10..." is greater than "2026-12-01".
    auto r = export_all(std::string("2026-12-01"), std::string("2026-12-02"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->dictation_count, 1);  // "2026-12-02T..." sorts after the bare date
    EXPECT_EQ(jq("[.dictations[].dictation.id]"), "[\"early\"]");
}

TEST_F(Export, AnEmptySelectionStillWritesAValidArchive) {
    auto r = export_all();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->dictation_count, 0);
    EXPECT_EQ(run("unzip -t '" + zip().string() + "' >/dev/null").exit_code, 0);
    EXPECT_EQ(jq(".dictations"), "[]");
    // Even an export of nothing records its time; the check is only that a value exists.
    EXPECT_TRUE(text_of(db(), "SELECT value FROM lab_state WHERE key='last_export_at'"));
}

TEST_F(Export, AMissingAudioFileFailsAndMarksNothing) {
    ASSERT_TRUE(database::store_audio_file(db(), record("a", "x"), std::string("bytes")).ok());
    // These bytes lack the OggS start used in the first test, and the file is named .wav instead
    // of .ogg.
    fs::remove(db().audio_folder / "a.wav");
    auto r = export_all();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), HasSubstr("No such file"));
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM lab_exported_dictations"), 0);
    EXPECT_THAT(database::export_lab_archive(db(), folder / "no" / "dir.zip", std::nullopt, std::nullopt).error(),
                HasSubstr("No such file"));
}

TEST_F(Export, ExportingTwiceUpdatesTheMarks) {
    save(record("a", "x"));
    ASSERT_TRUE(export_all().ok());
    // A known old value makes the update visible even if both exports fall on the same clock
    // reading.
    exec(db(), "UPDATE lab_exported_dictations SET exported_at='before'");
    ASSERT_TRUE(export_all().ok());
    EXPECT_NE(text_of(db(), "SELECT exported_at FROM lab_exported_dictations"), "before");
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM lab_exported_dictations"), 1);
}

TEST_F(Export, TrimmedCopiesReplaceEachOther) {
    save(record("a", "x"));
    ASSERT_TRUE(database::store_trimmed_audio("a", db(), "first").ok());
    ASSERT_TRUE(database::store_trimmed_audio("a", db(), "second").ok());
    // The second copy takes over the file name and the table row of the first, so neither piles
    // up.
    EXPECT_EQ(*files::read_file(db().audio_folder / "a.trimmed.wav"), "second");
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM lab_trimmed_audio"), 1);
    // An id that would lead out of the audio folder is refused with an error.
    EXPECT_EQ(database::store_trimmed_audio("../a", db(), "x").error(), "Invalid dictation id.");
}

}  // namespace
}  // namespace orvi::test
