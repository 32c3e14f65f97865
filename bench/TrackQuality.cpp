// The tracked motion blur's quality tool (see TrackQuality.h).
#include "TrackQuality.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "Hazeloom.h"

namespace hzquality {

const char* const kPhoto = "/usr/share/backgrounds/mate/nature/Garden.jpg";

namespace {

constexpr double kDegree = 0.017453292519943295;
// Motions are multiplied by width / 640, so at 1920 wide the background pans 4.5 pixels a frame
// and the picture looks the same at each size.
constexpr int kReferenceWidth = 640;  // the motions below are for this width
constexpr double kMargin = 0.125;     // texture beyond the frame on every side
// Per frame at the reference width: the background pans, the disc moves, the
// square turns.
constexpr double kPanX = 1.5, kPanY = 0.5;
constexpr double kDiscX = 10, kDiscY = 3;
constexpr double kTurnDegrees = 6;
// The ffmpeg peer reads the frames from 0 to twice this value, so the texture must reach that far
// too.
constexpr int kCentreFrame = 2;  // rendered with its neighbours 1 and 3
// Used both for the true shutter and as ffmpeg's interpolation factor, so both average the same
// number of moments. ffmpegBlur halves it and counts on it being even.
constexpr int kShutterSamples = 32;

double clamp01(double v) {
  return std::min(std::max(v, 0.0), 1.0);
}

// The background texture: the photograph fitted to the frame plus margins, or
// (without it) a few octaves of smooth waves per channel.
void makeTexture(const std::string& photo, int tw, int th, std::vector<float>& tex, bool& used) {
  tex.assign(static_cast<size_t>(tw) * th * 3, 0.5f);
  used = false;
  OIIO::ImageBuf src(photo);
  // Forces the pixels to be read now, as float. A missing file, a failed read or an image with
  // fewer than three channels falls through to the waves.
  if (!photo.empty() && src.read(0, 0, true, OIIO::TypeDesc::FLOAT) && src.nchannels() >= 3) {
    OIIO::ImageSpec layout(tw, th, src.nchannels(), OIIO::TypeDesc::FLOAT);
    OIIO::ImageBuf fitted(layout);
    // Scales the photograph to the full texture size, whatever its own proportions.
    if (OIIO::ImageBufAlgo::resize(fitted, src)) {
      std::vector<float> px(static_cast<size_t>(tw) * th * src.nchannels());
      if (fitted.get_pixels(OIIO::ROI(0, tw, 0, th, 0, 1, 0, src.nchannels()),
                            OIIO::TypeDesc::FLOAT, px.data())) {
        // Steps by the file's channel count but keeps the first three, so an alpha channel is
        // dropped.
        for (size_t i = 0; i < static_cast<size_t>(tw) * th; ++i)
          for (int c = 0; c < 3; ++c) tex[i * 3 + c] = px[i * src.nchannels() + c];
        used = true;
        return;
      }
    }
  }
  for (int y = 0; y < th; ++y)
    for (int x = 0; x < tw; ++x)
      for (int c = 0; c < 3; ++c) {
        double v = 0.5;
        // Each octave doubles the frequency and weakens the wave: 0.12, 0.06, 0.04 and 0.03. They
        // add up to 0.25 at most, so values stay between 0.25 and 0.75 and never need clipping.
        // The channel factor in f keeps the three channels from being copies of each other.
        for (int o = 0; o < 4; ++o) {
          const double f = 0.02 * (1 << o) * (1 + 0.3 * c);
          v += 0.12 / (o + 1) * std::sin(f * x + 1.7 * o + c) * std::cos(f * 0.8 * y - o);
        }
        tex[(static_cast<size_t>(y) * tw + x) * 3 + c] = static_cast<float>(v);
      }
}

// Compares colour only, since alpha is 1 throughout the scene's images. Both images must have a's
// size, because b is read at a's coordinates.
double mse(const hzhost::Image& a, const hzhost::Image& b) {
  double sum = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      for (int c = 0; c < 3; ++c) {
        const double d = a.at(x, y, c) - b.at(x, y, c);
        sum += d * d;
      }
  return sum / (3.0 * a.width * a.height);
}

// Stores 8 bits per channel, so ffmpeg starts from rounded frames and not from the float ones.
bool writePng(const std::string& path, const hzhost::Image& img) {
  std::vector<float> rgb(static_cast<size_t>(img.width) * img.height * 3);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      for (int c = 0; c < 3; ++c)
        rgb[(static_cast<size_t>(y) * img.width + x) * 3 + c] = img.at(x, y, c);
  auto out = OIIO::ImageOutput::create(path);
  OIIO::ImageSpec layout(img.width, img.height, 3, OIIO::TypeDesc::UINT8);
  if (!out || !out->open(path, layout)) return false;
  const bool ok = out->write_image(OIIO::TypeDesc::FLOAT, rgb.data());
  // close comes first in the expression so that the file is closed even when writing the pixels
  // failed.
  return out->close() && ok;
}

// Accepts only an image of exactly w by h. The 8-bit values come back as floats from 0 to 1, the
// scale of the scene's frames, and alpha is set to 1.
bool readPng(const std::string& path, int w, int h, hzhost::Image& img) {
  auto in = OIIO::ImageInput::open(path);
  if (!in || in->spec().width != w || in->spec().height != h || in->spec().nchannels < 3)
    return false;
  const int n = in->spec().nchannels;
  std::vector<float> px(static_cast<size_t>(w) * h * n);
  if (!in->read_image(0, 0, 0, n, OIIO::TypeDesc::FLOAT, px.data())) return false;
  img = hzhost::Image::make(w, h, 32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) img.set(x, y, c, px[(static_cast<size_t>(y) * w + x) * n + c]);
      img.set(x, y, 3, 1);
    }
  return true;
}

// ffmpeg's motion-interpolated blur of the sharp frames 0 ... 4: motion-
// compensated interpolation to 32 times the rate, the mean of 32 successive
// frames, and the one whose 32 frames span the centre frame's shutter.
bool ffmpegBlur(const TrackScene& scene, hzhost::Image& out, std::string& note) {
  if (std::system("command -v ffmpeg > /dev/null 2>&1") != 0) {
    note = "ffmpeg not found";
    return false;
  }
  char tmpl[] = "/tmp/hz-track-quality-XXXXXX";
  // mkdtemp writes the unique name over the X characters, so tmpl has to be a writable array.
  if (!mkdtemp(tmpl)) {
    note = "no temporary folder";
    return false;
  }
  const std::filesystem::path dir = tmpl;
  bool ok = true;
  for (int f = 0; f <= 2 * kCentreFrame && ok; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "in%02d.png", f);
    ok = writePng((dir / name).string(), scene.frame(f));
  }
  // Input frame i is interpolated frame 32 i; the mean ending at frame
  // 32 c + 15 spans 32 c - 16 ... 32 c + 15, the centre frame's shutter.
  const int last = kShutterSamples * kCentreFrame + kShutterSamples / 2 - 1;
  // At 32 times 25 frames a second, last is 2 * 32 + 15 = 79, and the mean numbered 79 covers
  // interpolated frames 48 to 79, from time 1.5 to just under 2.5. The comma inside eq is escaped
  // because a bare one would start the next filter. scd=none turns off scene-cut detection, which
  // could otherwise stop the interpolation.
  const std::string cmd =
      "ffmpeg -v error -y -framerate 25 -i '" + (dir / "in%02d.png").string() +
      "' -vf \"format=yuv444p,minterpolate=fps=" + std::to_string(25 * kShutterSamples) +
      ":mi_mode=mci:mc_mode=aobmc:me_mode=bidir:vsbmc=1:scd=none,tmix=frames=" +
      std::to_string(kShutterSamples) + ",select='eq(n\\," + std::to_string(last) +
      ")'\" -frames:v 1 -pix_fmt rgb24 '" + (dir / "out.png").string() + "' > /dev/null 2>&1";
  if (ok && std::system(cmd.c_str()) != 0) {
    ok = false;
    note = "ffmpeg failed";
  }
  // A successful exit does not prove that select matched a frame, so the file itself is checked,
  // size included.
  if (ok && !readPng((dir / "out.png").string(), scene.width(), scene.height(), out)) {
    ok = false;
    note = "no ffmpeg output";
  }
  std::error_code ec;
  // Reached after a failed step as well, so the folder doesn't stay behind. The error_code form
  // keeps a failed removal from throwing.
  std::filesystem::remove_all(dir, ec);
  return ok;
}

}  // namespace

TrackScene::TrackScene(int width, int height, const std::string& photo, double pan, bool objects)
    : w_(width), h_(height), pan_(pan), objects_(objects) {
  // A fast pan needs more texture beyond the frame than the margin holds: as
  // much as the frames up to 4.5 (ffmpeg's peer reads 0 ... 4) pan away.
  const double s = static_cast<double>(w_) / kReferenceWidth, far = 2 * kCentreFrame + 0.5;
  // At 640 wide with pan 1 the pan needs 4.5 * 1.5 = 6.75 pixels and the margin of 80 wins; with
  // pan 20 it needs 135, and that wins.
  mx_ = std::max(kMargin * w_, far * kPanX * pan_ * s);
  my_ = std::max(kMargin * h_, far * kPanY * pan_ * s);
  tw_ = static_cast<int>(std::ceil(w_ + 2 * mx_));
  th_ = static_cast<int>(std::ceil(h_ + 2 * my_));
  // Comes last because it needs the final texture size.
  makeTexture(photo, tw_, th_, tex_, photoUsed_);
}

void TrackScene::texel(double u, double v, float rgb[3]) const {
  u = std::min(std::max(u, 0.0), tw_ - 1.0);
  v = std::min(std::max(v, 0.0), th_ - 1.0);
  const int i = static_cast<int>(u), j = static_cast<int>(v);
  const int i1 = std::min(i + 1, tw_ - 1), j1 = std::min(j + 1, th_ - 1);
  const double fx = u - i, fy = v - j;
  auto at = [&](int x, int y, int c) { return tex_[(static_cast<size_t>(y) * tw_ + x) * 3 + c]; };
  for (int c = 0; c < 3; ++c)
    rgb[c] = static_cast<float>((1 - fy) * ((1 - fx) * at(i, j, c) + fx * at(i1, j, c)) +
                                fy * ((1 - fx) * at(i, j1, c) + fx * at(i1, j1, c)));
}

// The one place that defines the scene. Its result depends only on t and the pixel, so frame,
// matte and shutter agree at any moment, and t may be fractional. The layers go background,
// square, disc, with the disc on top.
void TrackScene::pixel(double t, int x, int y, float rgb[3], float* cover) const {
  const double s = static_cast<double>(w_) / kReferenceWidth;
  const double px = x + 0.5, py = y + 0.5;
  // The lookup point moves forward through the texture as t grows, so the picture itself slides
  // the opposite way.
  texel(px + mx_ + kPanX * pan_ * s * t, py + my_ + kPanY * pan_ * s * t, rgb);
  if (!objects_) {
    if (cover) *cover = 0;
    return;
  }

  // The square turns about its centre; its texture, another part of the
  // photograph with the channels rotated, turns with it.
  const double sqx = 0.72 * w_, sqy = 0.45 * h_, half = 0.13 * h_;
  const double a = kTurnDegrees * kDegree * t, ca = std::cos(a), sa = std::sin(a);
  // Turns the pixel's offset from the square's centre back by the angle, giving coordinates in the
  // square's own axes, where the edge test and the texture lookup are both simple.
  const double qx = ca * (px - sqx) + sa * (py - sqy), qy = -sa * (px - sqx) + ca * (py - sqy);
  // Coverage from the distance to the nearest side: 0.5 on the edge, 1 from half a pixel inside, 0
  // from half a pixel outside. This gives a soft edge one pixel wide.
  const double square = clamp01(half - std::max(std::fabs(qx), std::fabs(qy)) + 0.5);
  float sq[3];
  texel(qx + 0.25 * tw_, qy + 0.3 * th_, sq);
  // The disc moves; its texture, inverted, moves with it.
  const double dcx = 0.3 * w_ + kDiscX * s * t, dcy = 0.55 * h_ + kDiscY * s * t;
  const double radius = 0.14 * h_;
  const double disc = clamp01(radius - std::hypot(px - dcx, py - dcy) + 0.5);
  float dc[3];
  texel(px - dcx + 0.6 * tw_, py - dcy + 0.7 * th_, dc);
  for (int c = 0; c < 3; ++c) {
    // The square is mixed over the background with its channels shifted, red taking the texture's
    // green, and then the inverted disc is mixed over that result.
    const double under = rgb[c] + (sq[(c + 1) % 3] - rgb[c]) * square;
    rgb[c] = static_cast<float>(under + ((1.0 - dc[c]) - under) * disc);
  }
  // The share covered by either object: two half-covered edges give 1 - 0.5 * 0.5 = 0.75.
  if (cover) *cover = static_cast<float>(1 - (1 - square) * (1 - disc));
}

hzhost::Image TrackScene::frame(double t) const {
  hzhost::Image img = hzhost::Image::make(w_, h_, 32);
  float rgb[3];
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w_; ++x) {
      pixel(t, x, y, rgb, nullptr);
      for (int c = 0; c < 3; ++c) img.set(x, y, c, rgb[c]);
      img.set(x, y, 3, 1);
    }
  return img;
}

// Writes the objects' coverage to all three colour channels; the scene's colours are computed
// along the way and dropped.
hzhost::Image TrackScene::matte(double t) const {
  hzhost::Image img = hzhost::Image::make(w_, h_, 32);
  float rgb[3], cover = 0;
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w_; ++x) {
      pixel(t, x, y, rgb, &cover);
      for (int c = 0; c < 3; ++c) img.set(x, y, c, cover);
      img.set(x, y, 3, 1);
    }
  return img;
}

// Averages sharp pictures over one whole frame interval centred on t. The sums stay in double
// until the final division, and subframes must be at least 1.
hzhost::Image TrackScene::shutter(double t, int subframes) const {
  std::vector<double> sum(static_cast<size_t>(w_) * h_ * 3, 0);
  float rgb[3];
  for (int k = 0; k < subframes; ++k) {
    // Samples the middle of each equal slice, so they lie evenly around t: 32 subframes at t = 2
    // run from 1.515625 to 2.484375.
    const double tk = t + (k + 0.5) / subframes - 0.5;
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x) {
        pixel(tk, x, y, rgb, nullptr);
        for (int c = 0; c < 3; ++c) sum[(static_cast<size_t>(y) * w_ + x) * 3 + c] += rgb[c];
      }
  }
  hzhost::Image img = hzhost::Image::make(w_, h_, 32);
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w_; ++x) {
      for (int c = 0; c < 3; ++c)
        img.set(x, y, c,
                static_cast<float>(sum[(static_cast<size_t>(y) * w_ + x) * 3 + c] / subframes));
      img.set(x, y, 3, 1);
    }
  return img;
}

// The peak value is 1, so a mean squared error of 0.001 gives 30 dB. Identical images would divide
// by zero and give infinity instead.
double psnr(const hzhost::Image& a, const hzhost::Image& b) {
  const double e = mse(a, b);
  return e > 0 ? 10 * std::log10(1 / e) : INFINITY;
}

// Scores the plugin and its peers against one true shutter picture. Failure to load, set up or
// render the plugin returns false with error filled, while a failing ffmpeg only marks its own
// entry as not measured.
bool measureQuality(const std::string& pluginPath, const TrackScene& scene, bool ffmpeg,
                    QualityReport& report, std::string& error) {
  report = QualityReport{};
  report.scene = std::string(scene.photoUsed() ? "photo" : "procedural") + "_" +
                 std::to_string(scene.width()) + "x" + std::to_string(scene.height());
  const hzhost::Image truth = scene.shutter(kCentreFrame, kShutterSamples);
  // Sharp frames 1, 2 and 3 keyed by time. They feed the plugin's layer and later serve the
  // unblurred and blended peers.
  std::map<int64_t, hzhost::Image> frames;
  for (int f = kCentreFrame - 1; f <= kCentreFrame + 1; ++f) frames[f] = scene.frame(f);

  hzhost::Host host;
  if (!host.load(pluginPath, &error) || !host.setup(&error)) return false;
  if (!host.setValue(hzae::kBlurType, static_cast<int>(hz::BlurType::Motion), &error) ||
      !host.setValue(hzae::kMotionType, hzae::kTrackedMotion, &error) ||
      !host.setValue(hzae::kBlurAmount, 1, &error) ||
      !host.bindLayer(0, hzhost::LayerSource::perTime(frames), &error) ||
      !host.bindLayer(hzae::kMatte,
                      hzhost::LayerSource::perTime({{kCentreFrame, scene.matte(kCentreFrame)}}),
                      &error))
    return false;
  hzhost::RenderOptions o;
  o.time = kCentreFrame;
  o.depth = 32;
  hzhost::RenderResult r = host.render(o);
  if (!r.ok()) {
    // Prefers the host's own message and falls back to the plugin's error number.
    error = r.hostError.empty() ? "error " + std::to_string(r.err) : r.hostError;
    return false;
  }
  // Must come before psnr, which reads the truth image at the output's coordinates.
  if (r.image.width != scene.width() || r.image.height != scene.height()) {
    error = "the output does not cover the frame";
    return false;
  }
  report.oursPsnr = psnr(r.image, truth);

  const hzhost::Image& sharp = frames[kCentreFrame];
  // The score for doing nothing, a floor that a useful blur should beat.
  report.peers.push_back({"unblurred", psnr(sharp, truth), true, ""});
  hzhost::Image blend = hzhost::Image::make(scene.width(), scene.height(), 32);
  for (int y = 0; y < scene.height(); ++y)
    for (int x = 0; x < scene.width(); ++x) {
      for (int c = 0; c < 3; ++c) {
        float v = 0;
        // The division by 3 below relies on the map holding exactly the three frames made above.
        for (const auto& [t, img] : frames) v += img.at(x, y, c);
        blend.set(x, y, c, v / 3);
      }
      blend.set(x, y, 3, 1);
    }
  report.peers.push_back({"blend3", psnr(blend, truth), true, ""});
  // Starts as not measured. When ffmpeg isn't asked for, the condition below stops before
  // ffmpegBlur and this note stands.
  PeerScore mi{"ffmpeg-minterpolate", 0, false, "not asked for"};
  hzhost::Image interpolated;
  if (ffmpeg && ffmpegBlur(scene, interpolated, mi.note)) {
    mi.psnr = psnr(interpolated, truth);
    mi.measured = true;
    mi.note.clear();
  }
  // Added whether measured or not, so a successful report lists the same three peers each time.
  report.peers.push_back(mi);
  return true;
}

}  // namespace hzquality
