#pragma once
// Tiny synthetic media files for tests, made in milliseconds with FFmpeg's own
// encoders and muxers, and a few ffprobe readers to check them independently.
//
// Everything here is deterministic: encoders run single-threaded with fixed GOP
// structure (no scene-cut detection, no adaptive B-frame placement, no libx264
// macroblock tree, which reads memory it never wrote), and the
// pictures and samples follow fixed formulas, so a test may rely on frame
// types, counts, timestamps and decoded content.
//
// Typical use:
//
//   veltrane::test::ClipOptions options;
//   options.video = veltrane::test::VideoCodec::h264;
//   options.frames = 48;
//   options.gop = 12;
//   options.b_frames = 2;
//   options.audio = {{veltrane::test::AudioCodec::aac}};
//   veltrane::test::make_test_clip(dir / "clip.mkv", options);
//
// Failures throw std::runtime_error with the step and FFmpeg's reason, so a
// test can simply call the function (or wrap it in ASSERT_NO_THROW).

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace veltrane::test {

enum class VideoCodec {
  none,        // audio-only clip
  h264,        // libx264, yuv420p, High profile
  hevc,        // libx265, yuv420p, Main
  hevc_10bit,  // libx265, yuv420p10le, Main 10
  mpeg2,       // FFmpeg's mpeg2video, yuv420p, Main profile
  mpeg1,       // FFmpeg's mpeg1video, yuv420p
  av1,         // libaom-av1 (realtime usage), yuv420p; no B-frames, closed GOP only
  vp9,         // libvpx-vp9 (realtime), yuv420p; no B-frames, closed GOP only
};

enum class AudioCodec {
  aac,  // FFmpeg's aac encoder, AAC-LC, 1024 samples per frame
  ac3,  // FFmpeg's ac3 encoder, 1536 samples per frame
  mp2,  // FFmpeg's mp2 encoder, MPEG audio layer II, 1152 samples per frame
  pcm,  // pcm_s16le (Matroska and MOV; FFmpeg's MP4 and TS muxers refuse it)
  pcm24,  // pcm_s24le, the same containers
  opus,  // libopus, 48 kHz only, 960 samples per frame, 312 samples of pre-skip
};

struct AudioTrack {
  AudioCodec codec = AudioCodec::aac;
  int sample_rate = 48000;
  int channels = 2;            // 1 (mono) or 2 (stereo)
  int bit_rate = 96000;        // ignored for PCM
  std::string language;        // stream metadata "language" when not empty
  std::string title;           // stream metadata "title" when not empty
};

struct SubtitleCue {
  std::int64_t start_ms = 0;
  std::int64_t duration_ms = 0;
  std::string text;
};

struct Chapter {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string title;
};

struct ClipOptions {
  // Video. Pictures are width x height (even numbers); `frames` pictures at
  // frame_rate_num / frame_rate_den. The encoder time base is the inverse of
  // the frame rate, so picture i has presentation timestamp i there.
  VideoCodec video = VideoCodec::h264;
  int width = 64;
  int height = 64;
  int frames = 25;
  int frame_rate_num = 25;
  int frame_rate_den = 1;

  // GOP structure. A key picture every `gop` pictures exactly (display
  // positions 0, gop, 2*gop, ...); scene-cut detection is always off.
  // With `closed_gop` every key picture is an IDR (H.264, HEVC) or starts a
  // closed GOP (MPEG-2), and no picture references across it: with B-frames
  // the last picture before it is a P picture. Otherwise the key pictures
  // after the first are open-GOP random-access points (H.264 non-IDR I with a
  // recovery point SEI, HEVC CRA, MPEG-2 open GOP) followed in decode order by
  // `b_frames` leading B pictures that display before it and reference the
  // previous GOP.
  int gop = 12;
  bool closed_gop = true;
  // Consecutive B pictures between references, placed at fixed positions (no
  // adaptive placement, no B-pyramid). Display order with gop 12 and
  // b_frames 2, 36 pictures:
  //   closed: IBBPBBPBBPBP IBBPBBPBBPBP IBBPBBPBBPBP
  //   open:   IBBPBBPBBPBB IBBPBBPBBPBB IBBPBBPBBPBP
  // (the final picture of a clip is always a reference picture).
  int b_frames = 0;
  // With two B pictures or more, the middle one of each run is a reference
  // for the others (x264 "b-pyramid=normal", x265 "b-pyramid=1"): the
  // pictures are then reordered two deep instead of one.
  bool b_pyramid = false;

  // Interlaced coding with this field order: H.264 MBAFF and MPEG-2 frames
  // with field DCT and field motion; HEVC codes each picture as one field
  // picture. Every picture is flagged with the order.
  enum class Fields { progressive, top_first, bottom_first };
  Fields fields = Fields::progressive;

  // HDR10 colour description on the video stream: BT.2020 primaries and
  // matrix, the PQ (SMPTE ST 2084) transfer, limited range. Meant for
  // hevc_10bit; the samples are the same formula as ever.
  bool hdr10_pq = false;

  // Audio tracks, in stream order after the video stream. Each holds a sine
  // tone (440 Hz on the first channel, 660 Hz on the second, amplitude 0.25)
  // lasting as long as the video (or `audio_only_ms` without video), sent in
  // whole encoder frames (so it may end up to one frame late).
  // The AAC and AC-3 encoders' priming gives their first packet a timestamp
  // below zero (1024 and 256 samples); MP4 and MOV keep that in an edit list,
  // while Matroska shifts every stream so that it starts at 0 (with AAC at
  // 48 kHz the video then starts at 21 ms). Use PCM when a Matroska test
  // needs video starting at exactly 0 alongside audio.
  std::vector<AudioTrack> audio;
  std::int64_t audio_only_ms = 1000;
  // AAC tracks of a transport stream (".ts", ".m2ts") in LOAS/LATM framing
  // (the mpegts muxer's "latm" flag): they read back as aac_latm streams.
  bool aac_latm = false;

  // Subtitle track (one cue per packet, time base 1/1000): SubRip in Matroska;
  // 3GPP timed text in MP4, each cue's text followed by a bold style box (the
  // MP4 muxer fills the gaps between cues with empty samples).
  std::vector<SubtitleCue> subtitles;
  std::string subtitle_language;

  // Chapters of the container (Matroska, MP4, MOV).
  std::vector<Chapter> chapters;

  // A 32x32 PNG cover picture: an attached-picture video stream (MP4, MOV),
  // or an attachment named "cover.png" (Matroska). Added after every other stream.
  bool cover_art = false;

  // Flat pictures in place of the moving gradient: runs of `frames` pictures
  // of one luma value (chroma 128), in display order; `frames` above is then
  // ignored and the clip holds the runs' total. H.264 without B pictures is
  // then coded losslessly (qp 0), so every sample decodes to the value
  // written (x264 codes no B picture losslessly).
  struct FlatRun {
    int luma = 16;
    int frames = 1;
  };
  std::vector<FlatRun> flat_runs;

  // Container metadata "title" when not empty.
  std::string title;

  // A start timecode ("hh:mm:ss:ff") on the video stream; the MP4 and MOV
  // muxers then add a timecode track (a data stream) after every other stream.
  std::string timecode;
  // A start timecode on the file itself, as the ffmpeg tool's -timecode sets
  // it: a Matroska tag; the MP4 and MOV muxers write it as the video's
  // timecode track, before the stream's own.
  std::string file_timecode;
};

// Writes a clip to `path`; the container follows the extension: ".mkv"
// Matroska, ".webm" WebM (VP9 and Opus), ".mp4" MP4, ".mov" QuickTime, ".ts"
// MPEG-TS, ".m2ts" MPEG-TS with 192-byte M2TS packets, ".hevc" a raw Annex-B HEVC elementary stream (HEVC
// video only, parameter sets in band), ".h264" a raw Annex-B H.264 stream, ".m1v" and ".m2v" raw MPEG-1
// and MPEG-2 video, ".aac" ADTS AAC, ".ac3" and ".mp2" raw audio frames, ".m4a" MP4, ".mpg" an MPEG-1
// system stream, ".vob" an MPEG-2 program stream (read back, most reference pictures of MPEG-2 with B
// pictures in either carry no presentation time). Stream order: video, audio tracks, subtitles, cover.
// Overwrites an existing file. Throws std::runtime_error on failure.
void make_test_clip(const std::filesystem::path& path, const ClipOptions& options);

// An MPEG-TS (made by the ffmpeg program) of 64x64 H.264 pictures at 25 fps
// (no B pictures, a key picture every 25) and one 48 kHz AAC track in ADTS
// frames whose channel count changes: first stereo, then 5.1. The muxer
// delays both streams (about 1.4 s); the change falls where the stereo
// segment's frames end (its encoder priming included).
struct ChannelChangeClip {
  int video_frames = 100;
  double video_delay_seconds = 0.0;  // the pictures start this much after the audio
  double stereo_seconds = 1.5;
  double surround_seconds = 2.0;
  // A garbage payload (the ADTS header kept) in one ADTS frame: the decoder
  // refuses it as invalid data.
  enum class Damage { none, first_frame, last_frame, before_last_frame };
  Damage damage = Damage::none;
  bool audio_first = false;  // audio as stream 0, the pictures as stream 1
};
void make_channel_change_clip(const std::filesystem::path& path, const ChannelChangeClip& clip);

// A Matroska clip of `frames` 25 fps H.264 pictures (no B pictures) whose
// picture `repeat` carries the timestamps of the picture before it.
void make_repeated_timestamp_clip(const std::filesystem::path& path, int frames, int repeat);

// A camera's burst: 60 H.264 pictures (B pictures) at 30 fps on a 1/90000
// clock in an MP4 with AAC, pictures 30 to 32 within half a millisecond after
// 29 and none in the slot of 30.
void make_burst_clip(const std::filesystem::path& path);

// An MP4 holding what Matroska cannot store as it is: 25 H.264 pictures,
// Opus, two timed-text cues ("Hello there" at 100 ms for 300 ms, "Second
// line" at 500 ms for 400 ms), chapters "One" [0, 500) and "Two" [500, 1000)
// ms and a start timecode. Its streams read back as video, audio, subtitle,
// data (the chapter text track) and data (the timecode track).
ClipOptions mp4_extras_options();

// The digest ffprobe's "-show_data_hash MD5" prints for a payload of `bytes`.
std::string md5_text(const std::string& bytes);

// Luma sample of picture `frame` at (x, y), as written by make_test_clip for
// 8-bit formats: a diagonal gradient that moves by 3 per picture, so that
// every picture differs and motion search finds real motion. (10-bit clips
// hold the same values times 4.) Both chroma planes hold 128.
int test_clip_luma(int frame, int x, int y);

// ---- Independent checks through the ffprobe program ----

// Runs ffprobe with `arguments` (each passed as one argument, no shell) and
// returns its standard output. Throws std::runtime_error when ffprobe cannot
// be run or exits non-zero.
std::string run_ffprobe(const std::vector<std::string>& arguments);

// The integers ffprobe prints for `entries` (e.g. "packet=pts") of the first
// video stream of `path`, sorted; "N/A" values are left out.
std::vector<std::int64_t> probe_sorted_video_values(const std::filesystem::path& path, const std::string& entries);

// The bytes of the first video stream's packets of `path`, in file order.
std::vector<std::vector<std::uint8_t>> probe_video_packet_bytes(const std::filesystem::path& path);

struct VideoFrameProbe {
  std::string codec_name;        // e.g. "h264", "hevc", "mpeg2video", "av1"
  // Picture types ('I', 'P', 'B', ...) of the decoded frames in presentation
  // order, one character per frame.
  std::string frame_types;
  // Key flags of the packets in file (decode) order: 'K' key packet, '_' other.
  std::string packet_key_flags;
};

// The first video stream of `path`, read and decoded by one ffprobe run.
VideoFrameProbe probe_video_frames(const std::filesystem::path& path);

struct StreamProbe {
  std::string codec_type;  // "video", "audio", "subtitle", "data", "attachment"
  std::string codec_name;  // e.g. "aac", "pcm_s16le", "subrip", "png"
  int packets = 0;         // packets read from the file
  bool attached_picture = false;
};

// Every stream of `path` in index order, by one ffprobe run. Note that
// FFmpeg's Matroska demuxer shows an image attachment as an attached-picture
// video stream, and an MP4/MOV chapter list as an extra text track ("data").
std::vector<StreamProbe> probe_streams(const std::filesystem::path& path);

// Payload digests ("MD5:...") of the packets of one stream, in file order.
std::vector<std::string> probe_packet_hashes(const std::filesystem::path& path, int stream_index);

// The pictures FFmpeg decodes from the first video stream of `path`.
int probe_decoded_frame_count(const std::filesystem::path& path);

// How each of those pictures is flagged (interlaced_frame, top_field_first),
// one character per picture: 'T' top field first, 'B' bottom field first,
// 'P' progressive.
std::string probe_picture_fields(const std::filesystem::path& path);

// The smallest pts or dts of any packet of `path`, in seconds.
double probe_earliest_timestamp(const std::filesystem::path& path);

// Presentation times (seconds) of the packets of one stream, in file order.
std::vector<double> probe_packet_times(const std::filesystem::path& path, int stream_index);

// Byte position and size of packet `packet_index` of stream `stream_index`.
std::pair<std::uint64_t, std::uint64_t> probe_packet_position(const std::filesystem::path& path, int stream_index,
                                                              int packet_index);

// The time (seconds) of the first frame FFmpeg decodes from the stream that
// `selector` names (ffprobe -select_streams, e.g. "a:0").
double probe_first_frame_time(const std::filesystem::path& path, const std::string& selector);

// The chapters of `path` as ffprobe lists them, one "start_time,end_time,title" line each.
std::vector<std::string> probe_chapters(const std::filesystem::path& path);

// Stream tag `key` of stream `stream_index`; empty when absent.
std::string probe_stream_tag(const std::filesystem::path& path, int stream_index, const std::string& key);

// The file's own tag `key`; empty when absent.
std::string probe_format_tag(const std::filesystem::path& path, const std::string& key);

// Mean luma of each picture FFmpeg decodes from the first video stream of
// `path`, in display order (FFmpeg's signalstats YAVG, in the format's own
// sample scale).
std::vector<double> probe_luma_averages(const std::filesystem::path& path);

// Digests of the pictures or sample blocks FFmpeg decodes from the streams
// `map` selects (ffmpeg -map, framemd5), in order.
std::vector<std::string> decoded_frame_hashes(const std::filesystem::path& path, const std::string& map);

// ---- Audio made by FFmpeg's lavfi sources, and FFmpeg's own loudness meter ----

// Runs `ffmpeg -nostdin -v error -y -f lavfi -i SOURCE ARGUMENTS... OUTPUT`:
// `source` a lavfi description (e.g. "aevalsrc=0.1*sin(2*PI*997*t):s=48000:d=2"),
// `arguments` the encoding options. Throws std::runtime_error on failure.
void make_lavfi_audio(const std::filesystem::path& output, const std::string& source,
                      const std::vector<std::string>& arguments);

// The closing summary of FFmpeg's ebur128 filter (peak=true) over the audio
// stream `map` selects: integrated loudness (LUFS), loudness range (LU) and
// true peak (dBTP), each printed with one decimal.
struct LoudnessSummary {
  double integrated = 0.0;
  double range = 0.0;
  double true_peak = 0.0;
};
LoudnessSummary ffmpeg_loudness_summary(const std::filesystem::path& path, const std::string& map = "0:a:0");

}  // namespace veltrane::test
