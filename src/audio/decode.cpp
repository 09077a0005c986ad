#include "audio/detail/decode.hpp"

#include <ogg/ogg.h>
#include <opus/opus.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string_view>

#include "base/ignore_result.hpp"

namespace orvi::audio {
namespace {

constexpr const char* kTooLong = "The audio file is longer than the service accepts.";

ImportError unsupported(std::string message) { return new_import_error("file_unsupported", std::move(message)); }

std::string av_text(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

// ---- Own Opus-in-Ogg route ----

struct OggPackets {
    ogg_sync_state sync{};
    ogg_stream_state stream{};
    bool stream_open = false;
    std::optional<int> serial;  // the first logical stream's
    bool data_done = false;
    explicit OggPackets(std::span<const std::uint8_t> bytes) {
        ogg_sync_init(&sync);
        if (!bytes.empty()) {
            char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
            if (buffer != nullptr) {
                std::memcpy(buffer, bytes.data(), bytes.size());
                ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
            }
        }
    }
    ~OggPackets() {
        if (stream_open) ogg_stream_clear(&stream);
        ogg_sync_clear(&sync);
    }
    OggPackets(const OggPackets&) = delete;
    OggPackets& operator=(const OggPackets&) = delete;

    struct Packet {
        std::vector<std::uint8_t> data;
        bool last = false;
        std::int64_t granule = -1;
        bool other_stream = false;
    };

    // Nothing at the end of the data; an error text when the stream is damaged.
    Result<std::optional<Packet>> next() {
        for (;;) {
            if (stream_open) {
                ogg_packet packet;
                const int got = ogg_stream_packetout(&stream, &packet);
                if (got < 0) return fail("a page is missing");
                if (got > 0) {
                    Packet out;
                    out.data.assign(packet.packet, packet.packet + packet.bytes);
                    out.last = packet.e_o_s != 0;
                    out.granule = packet.granulepos;
                    return std::optional<Packet>(std::move(out));
                }
            }
            ogg_page page;
            const int got = ogg_sync_pageout(&sync, &page);
            if (got == 0) return std::optional<Packet>();
            if (got < 0) return fail("a page is corrupt or out of place");
            const int page_serial = ogg_page_serialno(&page);
            if (!serial) {
                serial = page_serial;
                ogg_stream_init(&stream, page_serial);
                stream_open = true;
            }
            if (page_serial != *serial) continue;  // another logical stream: skipped
            if (ogg_stream_pagein(&stream, &page) != 0) return fail("a page is not readable");
        }
    }
};

struct OpusDecoderHandle {
    OpusDecoder* decoder = nullptr;
    ~OpusDecoderHandle() {
        if (decoder != nullptr) opus_decoder_destroy(decoder);
    }
};

ImportResult<DecodedAudio> decode_own_opus(std::span<const std::uint8_t> bytes) {
    OggPackets reader(bytes);
    auto head = reader.next();
    if (!head.ok()) return fail(unsupported("The Opus header could not be read: " + head.error()));
    if (!head.value()) return fail(unsupported("The Opus header could not be read: the data ended"));
    const auto& h = head.value()->data;
    if (h.size() < 19 || std::memcmp(h.data(), "OpusHead", 8) != 0 || h[8] != 1)
        return fail(unsupported("Unsupported Opus header."));
    const int channels = h[9];
    if (channels != 1 && channels != 2) return fail(unsupported("Unsupported Opus channel count."));
    const std::uint64_t pre_skip = static_cast<std::uint64_t>(h[10] | (h[11] << 8));
    const std::uint64_t skip = (pre_skip + 2) / 3;

    auto tags = reader.next();
    if (!tags.ok()) return fail(unsupported("The Opus comment header could not be read: " + tags.error()));
    if (!tags.value()) return fail(unsupported("The Opus comment header could not be read: the data ended"));
    const auto& t = tags.value()->data;
    if (t.size() < 8 || std::memcmp(t.data(), "OpusTags", 8) != 0)
        return fail(unsupported("Unsupported Opus comment header."));

    int status = OPUS_OK;
    OpusDecoderHandle handle;
    handle.decoder = opus_decoder_create(16000, channels, &status);
    if (status != OPUS_OK || handle.decoder == nullptr)
        return fail(unsupported(std::string("The Opus decoder could not be started: ") + opus_strerror(status)));

    std::vector<float> work(static_cast<std::size_t>(channels) * 1920);
    std::vector<float> output;
    for (;;) {
        auto packet = reader.next();
        if (!packet.ok()) return fail(new_import_error("file_unreadable", "The Opus stream broke: " + packet.error()));
        if (!packet.value()) break;
        const auto& p = *packet.value();
        if (p.data.empty() || p.data.size() >= (1ull << 31))
            return fail(unsupported(std::string("Invalid Opus packet: ") + opus_strerror(OPUS_BAD_ARG)));
        const int frames = opus_decode_float(handle.decoder, p.data.data(), static_cast<opus_int32>(p.data.size()),
                                             work.data(), 1920, 0);
        if (frames < 0)
            return fail(unsupported(std::string("The Opus stream could not be decoded: ") + opus_strerror(frames)));
        downmix_append({work.data(), static_cast<std::size_t>(frames) * channels}, channels, output);
        std::uint64_t end = output.size();
        if (p.last) {
            if (p.granule < 0) return fail(unsupported("Invalid Opus duration."));
            end = static_cast<std::uint64_t>(p.granule) / 3;
            if (end < skip || end > output.size()) return fail(unsupported("Invalid Opus duration."));
            output.resize(end);
        }
        if ((end > skip ? end - skip : 0) > kImportSecondsLimit * 16000)
            return fail(new_import_error("audio_too_long", kTooLong));
    }
    output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(skip, output.size())));
    if (output.empty()) return fail(new_import_error("audio_too_short", "The Opus stream contains no audio."));
    return DecodedAudio{std::move(output), 16000};
}

// ---- General route through FFmpeg ----

constexpr std::string_view kContainers[] = {"mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "ogg", "wav", "aiff",
                                            "flac", "mp3", "aac"};
constexpr AVCodecID kCodecs[] = {AV_CODEC_ID_AAC, AV_CODEC_ID_ALAC, AV_CODEC_ID_FLAC, AV_CODEC_ID_MP3, AV_CODEC_ID_VORBIS};

struct MemorySource {
    std::vector<std::uint8_t> bytes;
    std::size_t at = 0;
    static int read(void* self, std::uint8_t* buffer, int size) {
        auto* s = static_cast<MemorySource*>(self);
        const std::size_t left = s->bytes.size() - s->at;
        if (left == 0) return AVERROR_EOF;
        const std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(size));
        std::memcpy(buffer, s->bytes.data() + s->at, n);
        s->at += n;
        return static_cast<int>(n);
    }
    static std::int64_t seek(void* self, std::int64_t offset, int whence) {
        auto* s = static_cast<MemorySource*>(self);
        if (whence & AVSEEK_SIZE) return static_cast<std::int64_t>(s->bytes.size());
        std::int64_t base = 0;
        switch (whence & ~AVSEEK_FORCE) {
            case SEEK_SET: base = 0; break;
            case SEEK_CUR: base = static_cast<std::int64_t>(s->at); break;
            case SEEK_END: base = static_cast<std::int64_t>(s->bytes.size()); break;
            default: return -1;
        }
        const std::int64_t target = base + offset;
        if (target < 0 || target > static_cast<std::int64_t>(s->bytes.size())) return -1;
        s->at = static_cast<std::size_t>(target);
        return target;
    }
};

struct FormatHandles {
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    ~FormatHandles() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        if (format != nullptr) avformat_close_input(&format);
        if (io != nullptr) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }
};

float sample_value(const AVFrame& frame, AVSampleFormat format, int channel, int index, int channels) {
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    const std::uint8_t* base = planar ? frame.extended_data[channel] : frame.extended_data[0];
    const int at = planar ? index : index * channels + channel;
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8: return (static_cast<float>(base[at]) - 128.0f) / 128.0f;
        case AV_SAMPLE_FMT_S16: return static_cast<float>(reinterpret_cast<const std::int16_t*>(base)[at]) / 32768.0f;
        case AV_SAMPLE_FMT_S32:
            return static_cast<float>(static_cast<double>(reinterpret_cast<const std::int32_t*>(base)[at]) / 2147483648.0);
        case AV_SAMPLE_FMT_S64:
            return static_cast<float>(static_cast<double>(reinterpret_cast<const std::int64_t*>(base)[at]) / 9223372036854775808.0);
        case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(base)[at];
        case AV_SAMPLE_FMT_DBL: return static_cast<float>(reinterpret_cast<const double*>(base)[at]);
        default: return 0.0f;
    }
}

ImportResult<DecodedAudio> decode_general(std::span<const std::uint8_t> bytes) {
    av_log_set_level(AV_LOG_QUIET);
    MemorySource source{{bytes.begin(), bytes.end()}, 0};
    FormatHandles h;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(65536));
    if (buffer == nullptr) return fail(internal_import_error("out of memory"));
    h.io = avio_alloc_context(buffer, 65536, 0, &source, &MemorySource::read, nullptr, &MemorySource::seek);
    if (h.io == nullptr) {
        av_free(buffer);
        return fail(internal_import_error("out of memory"));
    }
    h.format = avformat_alloc_context();
    if (h.format == nullptr) return fail(internal_import_error("out of memory"));
    h.format->pb = h.io;
    h.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    int code = avformat_open_input(&h.format, nullptr, nullptr, nullptr);
    if (code < 0) {
        h.format = nullptr;  // freed by the failed open
        return fail(unsupported("The audio file format could not be recognized: " + av_text(code)));
    }
    const std::string_view container = h.format->iformat->name;
    if (std::find(std::begin(kContainers), std::end(kContainers), container) == std::end(kContainers))
        return fail(unsupported("The audio file format could not be recognized: no reader for " + std::string(container)));
    ignore_result(avformat_find_stream_info(h.format, nullptr),
                  "the decoder finds the streams itself where the probe could not");

    int track = -1;
    for (unsigned i = 0; i < h.format->nb_streams; ++i) {
        const AVCodecParameters* par = h.format->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
            track = static_cast<int>(i);
            break;
        }
    }
    if (track < 0) return fail(unsupported("The audio file contains no audio track."));
    const AVCodecParameters* par = h.format->streams[track]->codecpar;
    if (std::find(std::begin(kCodecs), std::end(kCodecs), par->codec_id) == std::end(kCodecs))
        return fail(unsupported(std::string("The audio codec could not be started: unsupported codec ") +
                                avcodec_get_name(par->codec_id)));
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (decoder == nullptr) return fail(unsupported("The audio codec could not be started: no decoder"));
    h.codec = avcodec_alloc_context3(decoder);
    if (h.codec == nullptr) return fail(internal_import_error("out of memory"));
    if ((code = avcodec_parameters_to_context(h.codec, par)) < 0 || (code = avcodec_open2(h.codec, decoder, nullptr)) < 0)
        return fail(unsupported("The audio codec could not be started: " + av_text(code)));
    h.packet = av_packet_alloc();
    h.frame = av_frame_alloc();
    if (h.packet == nullptr || h.frame == nullptr) return fail(internal_import_error("out of memory"));

    std::vector<float> output;
    std::vector<float> block;
    std::uint32_t rate = 0;
    const auto drain = [&]() -> ImportResult<bool> {
        for (;;) {
            const int got = avcodec_receive_frame(h.codec, h.frame);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
            if (got == AVERROR_INVALIDDATA) continue;
            if (got < 0) return fail(unsupported("The audio file could not be decoded: " + av_text(got)));
            const int channels = h.frame->ch_layout.nb_channels;
            if (channels <= 0) {
                av_frame_unref(h.frame);
                return fail(internal_import_error("The decoded audio has no channels."));
            }
            const auto format = static_cast<AVSampleFormat>(h.frame->format);
            block.resize(static_cast<std::size_t>(h.frame->nb_samples) * channels);
            for (int i = 0; i < h.frame->nb_samples; ++i)
                for (int c = 0; c < channels; ++c)
                    block[static_cast<std::size_t>(i) * channels + c] = sample_value(*h.frame, format, c, i, channels);
            downmix_append(block, static_cast<std::size_t>(channels), output);
            rate = static_cast<std::uint32_t>(std::max(h.frame->sample_rate, 0));
            av_frame_unref(h.frame);
            if (static_cast<std::uint64_t>(rate) * kImportSecondsLimit < output.size())
                return fail(new_import_error("audio_too_long", kTooLong));
        }
    };
    for (;;) {
        code = av_read_frame(h.format, h.packet);
        if (code == AVERROR_EOF) break;
        if (code < 0) return fail(new_import_error("file_unreadable", "The audio file could not be read: " + av_text(code)));
        if (h.packet->stream_index != track) {
            av_packet_unref(h.packet);
            continue;
        }
        code = avcodec_send_packet(h.codec, h.packet);
        av_packet_unref(h.packet);
        if (code < 0 && code != AVERROR_INVALIDDATA && code != AVERROR(EAGAIN))
            return fail(unsupported("The audio file could not be decoded: " + av_text(code)));
        auto drained = drain();
        if (!drained.ok()) return fail(drained.error());
    }
    if (avcodec_send_packet(h.codec, nullptr) >= 0) {
        auto drained = drain();
        if (!drained.ok()) return fail(drained.error());
    }
    if (output.empty()) return fail(new_import_error("audio_too_short", "The audio file contains no decodable audio."));
    return DecodedAudio{std::move(output), rate};
}

bool has_opus_head(std::span<const std::uint8_t> bytes) {
    const std::size_t window = std::min<std::size_t>(bytes.size(), 128);
    if (window < 8) return false;
    for (std::size_t at = 0; at + 8 <= window; ++at)
        if (std::memcmp(bytes.data() + at, "OpusHead", 8) == 0) return true;
    return false;
}

}  // namespace

ImportError new_import_error(std::string code, std::string message) { return {std::move(code), std::move(message)}; }
ImportError internal_import_error(std::string message) { return {"internal", std::move(message)}; }

OrderedJson import_error_json(const ImportError& error) {
    OrderedJson out;
    out["code"] = error.code;
    out["message"] = error.message;
    return out;
}

void downmix_append(std::span<const float> interleaved, std::size_t channels, std::vector<float>& out) {
    if (channels == 0) return;
    for (std::size_t at = 0; at < interleaved.size(); at += channels) {
        const std::size_t n = std::min(channels, interleaved.size() - at);
        float sum = 0.0f;
        for (std::size_t c = 0; c < n; ++c) sum += interleaved[at + c];
        out.push_back(sum / static_cast<float>(n));
    }
}

ImportResult<DecodedAudio> decode_import_audio(std::span<const std::uint8_t> bytes) {
    ImportResult<DecodedAudio> decoded = fail(internal_import_error("no route"));
    const bool wav = bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
                     std::memcmp(bytes.data() + 8, "WAVE", 4) == 0;
    if (wav) {
        auto read = decode_wav_bytes(bytes);
        if (!read.ok()) return fail(unsupported(read.error()));
        decoded = std::move(read).value();
    } else if (bytes.size() >= 8 && std::memcmp(bytes.data(), "OggS", 4) == 0 && has_opus_head(bytes)) {
        decoded = decode_own_opus(bytes);
    } else {
        decoded = decode_general(bytes);
    }
    if (!decoded.ok()) return decoded;
    if (decoded.value().sample_rate == 0) return fail(unsupported("The audio file has an invalid sample rate."));
    if (decoded.value().samples.size() > static_cast<std::uint64_t>(decoded.value().sample_rate) * kImportSecondsLimit)
        return fail(new_import_error("audio_too_long", kTooLong));
    return decoded;
}

std::optional<std::string> show_audio_file_dialog(platform::FileDialog& dialog) {
    platform::FileDialogRequest request;
    platform::new_file_dialog_filter(request, "Audio",
                                     {"wav", "mp3", "m4a", "mp4", "m4b", "aac", "ogg", "oga", "opus", "flac", "webm",
                                      "mkv", "wma", "aif", "aiff", "alac"});
    return dialog.pick_file(request);
}

ImportResult<DecodedAudio> read_import_audio_file(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return fail(new_import_error("file_unreadable", "Could not read the audio file."));
    if (size > kImportFileLimitBytes) return fail(new_import_error("file_too_large", "The audio file is larger than 64 MiB."));
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(new_import_error("file_unreadable", "Could not open the audio file."));
    // Never more than the limit and one byte, also when the file grows meanwhile.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(size) + 1);
    while (bytes.size() <= kImportFileLimitBytes) {
        const std::size_t want = std::min<std::size_t>(1 << 20, kImportFileLimitBytes + 1 - bytes.size());
        const std::size_t at = bytes.size();
        bytes.resize(at + want);
        in.read(reinterpret_cast<char*>(bytes.data() + at), static_cast<std::streamsize>(want));
        if (in.bad()) return fail(new_import_error("file_unreadable", "Could not read the audio file."));
        bytes.resize(at + static_cast<std::size_t>(in.gcount()));
        if (in.eof()) break;
    }
    if (bytes.size() > kImportFileLimitBytes)
        return fail(new_import_error("file_too_large", "The audio file is larger than 64 MiB."));
    return decode_import_audio(bytes);
}

}  // namespace orvi::audio
