// Movie output: frames encoded in order into a temporary file beside the
// target, the source's audio copied alongside, renamed into place when whole.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "Movie.h"
#include "MovieCommon.h"
#include "TempFiles.h"

namespace hzcli {

// Encodes images into a temporary movie file and puts it in place of the target once it is
// complete. `open` sets up the output, encoder, converter and optional audio copy and writes the
// header; `write` is then called per frame, and `finish` flushes, checks and places the file.
// Encoded packets pass through `drainPackets`, which lets `pumpAudio` write the audio due before
// each one, and the muxer's bytes reach the descriptor through `writeBytes`. The first disk error
// stays in `ioError`, so later messages can name it. Without a successful `finish`, the destructor
// removes the temporary file.
struct MovieWriter::State {
  std::string path, tmp;
  std::optional<TemporaryFile> listed;
  int fd = -1;
  int ioError = 0;  // errno of the first write that failed
  AVIOContext* io = nullptr;
  AVFormatContext* out = nullptr;
  AVCodecContext* encoder = nullptr;
  AVStream* video = nullptr;
  SwsContext* scaler = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  MovieTiming timing;
  MovieOutput output;
  int width = 0, height = 0;
  // The source's audio: its streams copied packet by packet, interleaved
  // with the video by time.
  AVFormatContext* audioIn = nullptr;
  std::vector<AVStream*> audioOut;  // by input stream, null where not copied
  AVPacket* audioPacket = nullptr;
  bool audioPending = false;  // audioPacket holds the next packet
  // Stays true unless `addAudio` succeeds, which makes `pumpAudio` do nothing for a movie without
  // audio.
  bool audioDone = true;
  bool finished = false;

  ~State() {
    av_packet_free(&audioPacket);
    avformat_close_input(&audioIn);
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&encoder);
    if (out) avformat_free_context(out);
    // Freeing the I/O context does not free its buffer. The pointer is taken from the context
    // because the library may have replaced the buffer first allocated.
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
    if (fd >= 0) close(fd);
    // `tmp` is removed on every path except a completed `finish`, including an early return from
    // `open`.
    if (!finished && !tmp.empty()) unlink(tmp.c_str());
  }
};

namespace {

int writeBytes(void* opaque, uint8_t* buf, int size) {
  auto& s = *static_cast<MovieWriter::State*>(opaque);
  // One write may take only part of the data: if 40000 of 65536 bytes go out, the next turn offers
  // the remaining 25536. An interrupted call is tried again. Once an error is stored, later calls
  // write nothing and return that same error.
  for (int done = 0; done < size && s.ioError == 0;) {
    const ssize_t n = ::write(s.fd, buf + done, static_cast<size_t>(size - done));
    if (n > 0)
      done += static_cast<int>(n);
    else if (n == 0 || errno != EINTR)
      s.ioError = n == 0 ? EIO : errno;
  }
  return s.ioError == 0 ? size : AVERROR(s.ioError);
}

int64_t seekBytes(void* opaque, int64_t offset, int whence) {
  auto& s = *static_cast<MovieWriter::State*>(opaque);
  // The muxer is asking for the file's size here, and the write position must not move.
  if (whence & AVSEEK_SIZE) {
    struct stat st = {};
    return fstat(s.fd, &st) == 0 ? st.st_size : AVERROR(errno);
  }
  // The force flag is ffmpeg's own and means nothing to `lseek`, so it is masked out.
  const off_t at = lseek(s.fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

// The reason a call failed: the disk's, when a write was lost.
std::string reason(const MovieWriter::State& s, int err) {
  return s.ioError != 0 ? std::strerror(s.ioError) : avMessage(err);
}

// Tags for the output: a movie source's own; stills and sequences are sRGB.
// The matrix is the one the frames are converted with.
void tagColour(AVCodecContext* enc, const MovieInfo* source, bool rgb, int height) {
  MovieColour c = source ? source->colour : MovieColour{};
  if (!source) {
    c.primaries = AVCOL_PRI_BT709;
    c.transfer = AVCOL_TRC_IEC61966_2_1;
  }
  enc->color_primaries = static_cast<AVColorPrimaries>(c.primaries);
  enc->color_trc = static_cast<AVColorTransferCharacteristic>(c.transfer);
  if (rgb) {
    enc->colorspace = AVCOL_SPC_RGB;
    enc->color_range = AVCOL_RANGE_JPEG;
    return;
  }
  // An RGB movie has no YUV matrix to carry over, so it does not count as a YUV source.
  const bool yuvSource = source && c.matrix != AVCOL_SPC_RGB && c.matrix != AVCOL_SPC_UNSPECIFIED;
  // A YUV movie keeps its matrix, and an untagged movie stays untagged. Stills and RGB movies get
  // one by height: BT.709 for 1080 lines, BT.601 for 576.
  enc->colorspace = yuvSource ? static_cast<AVColorSpace>(c.matrix)
                    : source && c.matrix == AVCOL_SPC_UNSPECIFIED
                        ? AVCOL_SPC_UNSPECIFIED
                        : static_cast<AVColorSpace>(yuvMatrix(AVCOL_SPC_UNSPECIFIED, height));
  // Full range is kept only from a tagged YUV source that has it; other YUV output is limited
  // range.
  enc->color_range = yuvSource && c.range == AVCOL_RANGE_JPEG ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
}

// Writes the source's audio packets up to `until` seconds of the output.
int pumpAudio(MovieWriter::State& s, double until) {
  const MovieTiming& t = s.timing;
  while (!s.audioDone) {
    // A packet read earlier but not yet due is still held in `audioPacket`; reading another would
    // lose it.
    if (!s.audioPending) {
      if (av_read_frame(s.audioIn, s.audioPacket) < 0) {
        s.audioDone = true;
        break;
      }
      const int i = s.audioPacket->stream_index;
      if (i < 0 || i >= static_cast<int>(s.audioOut.size()) || !s.audioOut[i] ||
          s.audioPacket->pts == AV_NOPTS_VALUE) {
        av_packet_unref(s.audioPacket);
        continue;
      }
      s.audioPending = true;
    }
    AVPacket* p = s.audioPacket;
    const AVRational tb = s.audioIn->streams[p->stream_index]->time_base;
    const double at = static_cast<double>(p->pts) * av_q2d(tb);
    // A seek lands at or before the wanted time, so packets ahead of the range can turn up and are
    // dropped.
    if (!t.wholeMovie && at < t.audioFrom) {
      av_packet_unref(p);
      s.audioPending = false;
      continue;
    }
    if (!t.wholeMovie && at >= t.audioTo) {
      av_packet_unref(p);
      s.audioPending = false;
      s.audioDone = true;
      break;
    }
    // Not due yet: the packet stays pending, and the next call starts with it.
    if (at - t.audioFrom > until) break;
    // Moves the audio so that `audioFrom` becomes zero. With a time base of 1/48000 and a start of
    // 2 s the shift is 96000 ticks, so a packet at 100800 is written at 4800, or 0.1 s.
    const auto shift = static_cast<int64_t>(std::llround(t.audioFrom / av_q2d(tb)));
    p->pts -= shift;
    if (p->dts != AV_NOPTS_VALUE) p->dts -= shift;
    AVStream* to = s.audioOut[p->stream_index];
    av_packet_rescale_ts(p, tb, to->time_base);
    p->stream_index = to->index;
    // The byte position belonged to the source file and says nothing about the output.
    p->pos = -1;
    // Cleared before the write, since the muxer takes over the packet's data and leaves it blank
    // even when it fails.
    s.audioPending = false;
    const int err = av_interleaved_write_frame(s.out, p);
    if (err < 0) return err;
  }
  return 0;
}

// Writes every packet the encoder has ready, with the audio due before each.
int drainPackets(MovieWriter::State& s) {
  while (true) {
    int err = avcodec_receive_packet(s.encoder, s.packet);
    // Neither is a failure: the encoder wants more frames, or it has been flushed and has given
    // everything.
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return 0;
    if (err < 0) return err;
    // The muxer may have chosen its own time base when the header was written. From 1/25 to
    // 1/12800, a time of 3 becomes 1536.
    av_packet_rescale_ts(s.packet, s.encoder->time_base, s.video->time_base);
    s.packet->stream_index = s.video->index;
    // Packets are interleaved by decode time, which can differ from presentation time when the
    // encoder reorders frames.
    const int64_t when = s.packet->dts != AV_NOPTS_VALUE ? s.packet->dts : s.packet->pts;
    if ((err = pumpAudio(s, static_cast<double>(when) * av_q2d(s.video->time_base))) < 0)
      return err;
    if ((err = av_interleaved_write_frame(s.out, s.packet)) < 0) return err;
  }
}

// The source's audio streams the container can hold become streams of the
// output; the others are said to be left out.
bool addAudio(MovieWriter::State& s, const MovieInfo& source, std::vector<std::string>& warnings,
              std::string& why) {
  int err = avformat_open_input(&s.audioIn, source.path.c_str(), nullptr, nullptr);
  if (err < 0 || (err = avformat_find_stream_info(s.audioIn, nullptr)) < 0) {
    why = "cannot read the audio of " + source.path + ": " + avMessage(err);
    return false;
  }
  // One entry per input stream, so `pumpAudio` can look up a packet's destination by its stream
  // index.
  s.audioOut.assign(s.audioIn->nb_streams, nullptr);
  for (unsigned i = 0; i < s.audioIn->nb_streams; ++i) {
    AVStream* in = s.audioIn->streams[i];
    // Every stream is switched off first and only copied ones are switched on again, so the
    // demuxer can skip the video.
    in->discard = AVDISCARD_ALL;
    if (in->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    // Only a definite yes counts; a container that cannot tell is treated as unable to hold the
    // codec.
    if (avformat_query_codec(s.out->oformat, in->codecpar->codec_id, FF_COMPLIANCE_NORMAL) != 1) {
      warnings.push_back("audio stream " + std::to_string(i) + " (" +
                         avcodec_get_name(in->codecpar->codec_id) + ") cannot be kept in a " +
                         s.out->oformat->name + " file; it is left out");
      continue;
    }
    AVStream* to = avformat_new_stream(s.out, nullptr);
    if (!to || avcodec_parameters_copy(to->codecpar, in->codecpar) < 0) {
      why = "out of memory";
      return false;
    }
    // Tags differ between containers, so zero lets the muxer pick the one that fits.
    to->codecpar->codec_tag = 0;
    to->time_base = in->time_base;
    av_dict_copy(&to->metadata, in->metadata, 0);
    to->disposition = in->disposition;
    in->discard = AVDISCARD_DEFAULT;
    s.audioOut[i] = to;
  }
  s.audioPacket = av_packet_alloc();
  if (!s.audioPacket) {
    why = "out of memory";
    return false;
  }
  s.audioDone = false;
  if (!s.timing.wholeMovie && s.timing.audioFrom > 0) {
    // Stream -1 means the time is given in `AV_TIME_BASE` units: 2.5 s becomes 2500000. The
    // backward flag keeps the landing point from falling after the start of the range.
    av_seek_frame(s.audioIn, -1, static_cast<int64_t>(s.timing.audioFrom * AV_TIME_BASE),
                  AVSEEK_FLAG_BACKWARD);
  }
  return true;
}

bool setUpEncoder(MovieWriter::State& s, const MovieOutput& o, double pixelAspect,
                  const MovieInfo* source, int threads, std::string& why) {
  const AVCodec* codec = avcodec_find_encoder_by_name(o.codec.c_str());
  s.video = avformat_new_stream(s.out, nullptr);
  s.encoder = codec ? avcodec_alloc_context3(codec) : nullptr;
  s.frame = av_frame_alloc();
  s.packet = av_packet_alloc();
  if (!codec || !s.video || !s.encoder || !s.frame || !s.packet) {
    why = codec ? "out of memory" : "no encoder " + o.codec;
    return false;
  }
  AVCodecContext* enc = s.encoder;
  const AVPixelFormat fmt = av_get_pix_fmt(o.pixFmt.c_str());
  enc->width = s.width;
  enc->height = s.height;
  enc->pix_fmt = fmt;
  // `write` stamps frames with values from `timing.pts`, so these are counted in this unit.
  enc->time_base = {s.timing.timeBase.num, s.timing.timeBase.den};
  enc->framerate = {s.timing.rate.num, s.timing.rate.den};
  constexpr int kAspectDenominator = 10000;
  // Square pixels leave the aspect unset; others become a small fraction, such as 3/2 for 1.5.
  if (pixelAspect != 1.0) enc->sample_aspect_ratio = av_d2q(pixelAspect, kAspectDenominator);
  enc->thread_count = std::max(1, threads);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
  tagColour(enc, source, (desc->flags & AV_PIX_FMT_FLAG_RGB) != 0, s.height);
  // Some containers keep the codec's headers in their own header. The encoder must know before it
  // is opened, or it puts them in the stream.
  if (s.out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  constexpr int kFfv1Level = 3;  // slices, so that it codes on every thread, each checked
  if (o.codec == "ffv1") {
    enc->level = kFfv1Level;
    av_opt_set(enc->priv_data, "slicecrc", "1", 0);
  }
  if (!o.profile.empty()) av_opt_set(enc->priv_data, "profile", o.profile.c_str(), 0);
  if (o.crf) av_opt_set(enc->priv_data, "crf", std::to_string(*o.crf).c_str(), 0);
  if (o.quality) {
    enc->flags |= AV_CODEC_FLAG_QSCALE;
    // The encoder expects lambda units: a quality of 5 becomes 5 times 118, or 590.
    enc->global_quality = FF_QP2LAMBDA * *o.quality;
  }
  // Size, format, tags and options must all be set by now, because the encoder reads them when it
  // opens.
  int err = avcodec_open2(enc, codec, nullptr);
  if (err < 0 || (err = avcodec_parameters_from_context(s.video->codecpar, enc)) < 0) {
    why = o.codec + " cannot encode " + std::to_string(s.width) + " x " + std::to_string(s.height) +
          " frames in " + o.pixFmt + ": " + avMessage(err);
    return false;
  }
  // Only a request, which the muxer may change while writing the header.
  s.video->time_base = enc->time_base;
  s.video->avg_frame_rate = enc->framerate;
  s.video->sample_aspect_ratio = enc->sample_aspect_ratio;
  s.frame->format = fmt;
  s.frame->width = s.width;
  s.frame->height = s.height;
  // Some encoders (ProRes) write the tags of each frame into it.
  s.frame->color_primaries = enc->color_primaries;
  s.frame->color_trc = enc->color_trc;
  s.frame->colorspace = enc->colorspace;
  s.frame->color_range = enc->color_range;
  s.frame->sample_aspect_ratio = enc->sample_aspect_ratio;
  // This single buffer is used for every frame of the movie, so its format and size must be set
  // before it is allocated.
  if ((err = av_frame_get_buffer(s.frame, 0)) < 0) {
    why = avMessage(err);
    return false;
  }
  const AVPixelFormat from = o.sixteenBits ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_RGBA;
  s.scaler = makeScaler(s.width, s.height, from, fmt, std::max(1, threads));
  if (!s.scaler) {
    why = "cannot convert frames to " + o.pixFmt;
    return false;
  }
  // The same rule the reader uses, so an untagged movie is converted back with the matrix it was
  // decoded with if its height is the same.
  const int matrix = yuvMatrix(enc->colorspace, s.height);
  // The input is full-range RGB; matrix and range of the output follow the encoder's tags, so the
  // pixels agree with what the file says about them.
  sws_setColorspaceDetails(s.scaler, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                           sws_getCoefficients(matrix),
                           enc->color_range == AVCOL_RANGE_JPEG ? 1 : 0, 0, 1 << 16, 1 << 16);
  return true;
}

// What was written opens as a movie whose video has the size meant.
bool readsBack(const std::string& path, int width, int height) {
  AVFormatContext* in = nullptr;
  bool ok = avformat_open_input(&in, path.c_str(), nullptr, nullptr) >= 0 &&
            avformat_find_stream_info(in, nullptr) >= 0;
  if (ok) {
    const int v = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    ok = v >= 0 && in->streams[v]->codecpar->width == width &&
         in->streams[v]->codecpar->height == height;
  }
  avformat_close_input(&in);
  return ok;
}

}  // namespace

MovieWriter::~MovieWriter() = default;

std::unique_ptr<MovieWriter> MovieWriter::open(const std::string& path, const MovieOutput& output,
                                               int width, int height, double pixelAspect,
                                               const MovieTiming& timing, const MovieInfo* source,
                                               int threads, Failure& failure) {
  quietMovieLibraries();
  std::unique_ptr<MovieWriter> writer(new MovieWriter());
  writer->state_ = std::make_unique<State>();
  State& s = *writer->state_;
  s.path = path;
  s.timing = timing;
  s.output = output;
  s.width = width;
  s.height = height;
  std::string why;
  auto failed = [&] {
    fail(failure, kExitIO, "cannot write " + path + ": " + why);
    return nullptr;
  };
  // Being in the target's directory lets the finished file be put in place by a rename.
  s.fd = createTemporaryBeside(path, s.tmp, s.listed, why);
  if (s.fd < 0) return failed();
  int err =
      avformat_alloc_output_context2(&s.out, nullptr, output.container.c_str(), s.tmp.c_str());
  constexpr int kIoBuffer = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  // The callbacks receive the address of the state, which lives on the heap and so stays put when
  // the writer's pointer is moved.
  if (buffer) s.io = avio_alloc_context(buffer, kIoBuffer, 1, &s, nullptr, writeBytes, seekBytes);
  // The context did not take the buffer, so it is still ours to free.
  if (!s.io) av_free(buffer);
  if (err < 0 || !s.out || !s.io) {
    why = err < 0 ? avMessage(err) : "out of memory";
    return failed();
  }
  // The muxer writes through this context, so it has to be attached before the header.
  s.out->pb = s.io;
  // The video stream is created before any audio stream and so comes first in the output.
  if (!setUpEncoder(s, output, pixelAspect, source, threads, why)) return failed();
  if (timing.audio && source && !addAudio(s, *source, writer->warnings_, why)) return failed();
  av_dict_set(&s.out->metadata, "encoder", nullptr, 0);
  // All streams must exist by now, since the header describes them.
  if ((err = avformat_write_header(s.out, nullptr)) < 0) {
    why = reason(s, err);
    return failed();
  }
  return writer;
}

bool MovieWriter::write(Image&& frame, size_t position, Failure& failure, bool* alphaDropped) {
  State& s = *state_;
  const std::string cannot = "cannot write " + s.path + ": ";
  if (frame.width != s.width || frame.height != s.height) {
    return fail(failure, kExitIO,
                cannot + "a frame of " + std::to_string(frame.width) + " x " +
                    std::to_string(frame.height) + " in a movie of " + std::to_string(s.width) +
                    " x " + std::to_string(s.height));
  }
  const bool sixteen = s.output.sixteenBits;
  std::vector<uint8_t> samples =
      samplesFromWorld(std::move(frame), sixteen, !s.output.alpha, alphaDropped);
  // The encoder may still hold the previous frame's buffer. If so, this gives the frame a new one,
  // so converting does not overwrite pixels waiting to be encoded.
  int err = av_frame_make_writable(s.frame);
  if (err < 0) return fail(failure, kExitIO, cannot + avMessage(err));
  const AVPixelFormat from = sixteen ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_RGBA;
  // Only borrows `samples`, which must therefore outlive the conversion below.
  PackedFrame source(samples.data(), s.width * 4 * (sixteen ? 2 : 1), s.width, s.height, from);
  err = source.frame ? sws_scale_frame(s.scaler, s.frame, source.frame) : AVERROR(ENOMEM);
  if (err < 0) return fail(failure, kExitIO, cannot + avMessage(err));
  // `position` counts within the output's list of times, not the source's frames; one past the end
  // throws.
  s.frame->pts = s.timing.pts.at(position);
  if ((err = avcodec_send_frame(s.encoder, s.frame)) < 0 || (err = drainPackets(s)) < 0) {
    return fail(failure, kExitIO, cannot + reason(s, err));
  }
  return true;
}

bool MovieWriter::finish(bool noClobber, Failure& failure) {
  State& s = *state_;
  std::string why;
  // A null frame tells the encoder that no more will come, and `drainPackets` then collects those
  // it held back. No frame can be written after this.
  int err = avcodec_send_frame(s.encoder, nullptr);
  if (err >= 0) err = drainPackets(s);
  // With no limit on time, this writes the audio left after the last video packet. It has to come
  // before the trailer, which closes the container.
  if (err >= 0) err = pumpAudio(s, std::numeric_limits<double>::infinity());
  if (err >= 0) err = av_write_trailer(s.out);
  if (err >= 0) {
    // Bytes may still sit in the I/O buffer, and the flush returns nothing, so a failure shows
    // only in the context's `error`.
    avio_flush(s.io);
    if (s.io->error < 0) err = s.io->error;
  }
  // The data is forced to disk before the rename, so the target's name is not given to contents
  // the disk may not hold yet.
  if (err >= 0 && s.ioError == 0 && fsync(s.fd) != 0) s.ioError = errno;
  if (err < 0 || s.ioError != 0) {
    return fail(failure, kExitIO, "cannot write " + s.path + ": " + reason(s, err));
  }
  // Closing can still report a lost write. The descriptor is set to -1 either way, so the
  // destructor does not close it a second time.
  if (close(s.fd) != 0) {
    s.fd = -1;
    return fail(failure, kExitIO, "cannot write " + s.path + ": " + std::strerror(errno));
  }
  s.fd = -1;
  // Checked while the file still has its temporary name, so a bad result leaves the target as it
  // was.
  if (!readsBack(s.tmp, s.width, s.height)) {
    return fail(failure, kExitIO,
                "cannot write " + s.path + ": the file written does not read back");
  }
  if (!placeTemporary(s.tmp, s.path, noClobber, why)) {
    return fail(failure, kExitIO, "cannot write " + s.path + ": " + why);
  }
  // Set only after the file is in place; from here the destructor leaves `tmp` alone.
  s.finished = true;
  return true;
}

}  // namespace hzcli
