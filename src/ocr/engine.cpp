#include "ocr/engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include <dlfcn.h>
#include <omp.h>

// The runtime library is opened on first use (ensure_runtime), not linked: a machine
// without it still runs every program, and only OCR reports the missing library.
#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>
#undef ORT_API_MANUAL_INIT
#include <opencv2/imgproc.hpp>
#include <polyclipping/clipper.hpp>

#include "convert/images.h"
#include "core/process.h"
#include "core/text.h"
#include "core/threads.h"
#include "ocr/line_reader.h"
#include "ocr/polygon.h"
#include "ocr/pictures.h"

namespace kb::ocr {

namespace {

// The runtime library carries a usage-telemetry client that, once an environment exists,
// writes session files into the temporary folder and the user's cache and may report
// over the network. It is switched off before main() runs, while the process has a
// single thread (setenv is not safe beside other threads).
[[maybe_unused]] const bool telemetry_off = [] {
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  return true;
}();

// Opens the ONNX Runtime library once per process and hands its API to the C++ wrapper.
// Throws EngineLoadError naming the library and the loader's reason when it is missing or
// of another version; the failure is remembered, so later calls fail alike.
void ensure_runtime() {
  static const std::string failure = []() -> std::string {
    constexpr const char* kLibrary = "libonnxruntime.so.1";
    void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      return std::string("cannot load the ONNX Runtime library ") + kLibrary + ": " + (why ? why : "not found");
    }
    using GetApiBase = const OrtApiBase* (*)();
    auto get_base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
    const OrtApiBase* base = get_base ? get_base() : nullptr;
    const OrtApi* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
    if (api == nullptr) {
      return std::string("the ONNX Runtime library ") + kLibrary + " does not offer API version " +
             std::to_string(ORT_API_VERSION);
    }
    Ort::InitApi(api);
    return "";
  }();
  if (!failure.empty()) throw EngineLoadError(failure);
}

// One ONNX Runtime environment per process; sessions made from it may run concurrently.
Ort::Env& ort_env() {
  ensure_runtime();
  static Ort::Env env = [] {
    Ort::Env e(ORT_LOGGING_LEVEL_ERROR, "kb-ocr");
    e.DisableTelemetryEvents();
    return e;
  }();
  return env;
}

#ifdef _WIN32
std::wstring native_path(const fs::path& p) { return p.wstring(); }
#else
std::string native_path(const fs::path& p) { return p.string(); }
#endif

struct Model {
  std::unique_ptr<Ort::Session> session;
  std::string input_name;
  std::string output_name;
};

Model open_model(const fs::path& path, int threads) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw EngineLoadError("model file not found: " + path.string());
  ensure_runtime();
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(threads);
  options.SetInterOpNumThreads(1);
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  Model m;
  try {
    m.session = std::make_unique<Ort::Session>(ort_env(), native_path(path).c_str(), options);
    Ort::AllocatorWithDefaultOptions alloc;
    if (m.session->GetInputCount() != 1 || m.session->GetOutputCount() < 1) {
      throw EngineLoadError("unexpected model signature: " + path.string());
    }
    m.input_name = m.session->GetInputNameAllocated(0, alloc).get();
    m.output_name = m.session->GetOutputNameAllocated(0, alloc).get();
  } catch (const Ort::Exception& e) {
    throw EngineLoadError("cannot load model " + path.string() + ": " + e.what());
  }
  return m;
}

// Runs a model on one NCHW float tensor; returns the output values and shape.
std::pair<std::vector<float>, std::vector<int64_t>> run_model(const Model& m, std::vector<float>& input,
                                                              const std::array<int64_t, 4>& shape) {
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value in = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape.data(), shape.size());
  const char* in_names[] = {m.input_name.c_str()};
  const char* out_names[] = {m.output_name.c_str()};
  auto outs = m.session->Run(Ort::RunOptions{nullptr}, in_names, &in, 1, out_names, 1);
  auto info = outs[0].GetTensorTypeAndShapeInfo();
  std::vector<int64_t> out_shape = info.GetShape();
  const float* data = outs[0].GetTensorData<float>();
  return {std::vector<float>(data, data + info.GetElementCount()), out_shape};
}

float distance(const cv::Point2f& a, const cv::Point2f& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// The four corners of the minimum-area rectangle, starting top-left, clockwise; and its
// shorter side.
std::pair<Quad, float> mini_box(const std::vector<cv::Point2f>& contour) {
  cv::RotatedRect rect = cv::minAreaRect(contour);
  cv::Point2f pts[4];
  rect.points(pts);
  std::sort(pts, pts + 4, [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; });
  int i1 = 0, i4 = 1, i2 = 2, i3 = 3;
  if (pts[1].y > pts[0].y) { i1 = 0; i4 = 1; } else { i1 = 1; i4 = 0; }
  if (pts[3].y > pts[2].y) { i2 = 2; i3 = 3; } else { i2 = 3; i3 = 2; }
  return {Quad{pts[i1], pts[i2], pts[i3], pts[i4]}, std::min(rect.size.width, rect.size.height)};
}

// Mean probability inside the box.
float box_score(const cv::Mat& prob, const Quad& box) {
  const int w = prob.cols, h = prob.rows;
  float minx = box[0].x, maxx = box[0].x, miny = box[0].y, maxy = box[0].y;
  for (const auto& p : box) {
    minx = std::min(minx, p.x); maxx = std::max(maxx, p.x);
    miny = std::min(miny, p.y); maxy = std::max(maxy, p.y);
  }
  const int xmin = std::clamp(static_cast<int>(std::floor(minx)), 0, w - 1);
  const int xmax = std::clamp(static_cast<int>(std::ceil(maxx)), 0, w - 1);
  const int ymin = std::clamp(static_cast<int>(std::floor(miny)), 0, h - 1);
  const int ymax = std::clamp(static_cast<int>(std::ceil(maxy)), 0, h - 1);
  cv::Mat mask = cv::Mat::zeros(ymax - ymin + 1, xmax - xmin + 1, CV_8UC1);
  std::vector<cv::Point> poly;
  for (const auto& p : box) poly.emplace_back(static_cast<int>(p.x - xmin), static_cast<int>(p.y - ymin));
  cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{poly}, cv::Scalar(1));
  return static_cast<float>(cv::mean(prob(cv::Rect(xmin, ymin, xmax - xmin + 1, ymax - ymin + 1)), mask)[0]);
}

Quad order_clockwise(const Quad& box) {
  std::array<cv::Point2f, 4> p = box;
  std::sort(p.begin(), p.end(), [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; });
  cv::Point2f l0 = p[0], l1 = p[1], r0 = p[2], r1 = p[3];
  if (l0.y > l1.y) std::swap(l0, l1);
  if (r0.y > r1.y) std::swap(r0, r1);
  return Quad{l0, r0, r1, l1};
}

// Throws std::invalid_argument unless the image is 8-bit grey, BGR or BGRA.
void check_pixels(const cv::Mat& img) {
  if (img.empty()) return;
  if (img.depth() != CV_8U) throw std::invalid_argument("the engine reads 8-bit images only");
  if (img.channels() != 1 && img.channels() != 3 && img.channels() != 4) {
    throw std::invalid_argument("the engine reads grey, BGR or BGRA images only");
  }
}

// The image as 8-bit BGR: grey and BGRA pictures are converted, since the tensor
// packing below reads three channels per pixel.
cv::Mat as_bgr(const cv::Mat& img) {
  check_pixels(img);
  if (img.empty()) return img;
  cv::Mat out;
  switch (img.channels()) {
    case 3: return img;
    case 1: cv::cvtColor(img, out, cv::COLOR_GRAY2BGR); return out;
    default: cv::cvtColor(img, out, cv::COLOR_BGRA2BGR); return out;
  }
}

// BGR image to a normalised CHW float buffer appended to out.
void append_chw(const cv::Mat& bgr_float, std::vector<float>& out, int width) {
  // bgr_float: CV_32FC3 already normalised; padded with zeros up to width.
  const int h = bgr_float.rows;
  const size_t base = out.size();
  out.resize(base + static_cast<size_t>(3) * h * width, 0.0f);
  for (int y = 0; y < h; ++y) {
    const auto* row = bgr_float.ptr<cv::Vec3f>(y);
    for (int x = 0; x < bgr_float.cols && x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        out[base + (static_cast<size_t>(c) * h + y) * width + x] = row[x][c];
      }
    }
  }
}

}  // namespace

std::vector<std::string> load_dictionary(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw EngineLoadError("dictionary not found: " + path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EngineLoadError("cannot read dictionary: " + path.string());
  std::vector<std::string> entries;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    entries.push_back(line);
  }
  if (entries.empty()) throw EngineLoadError("empty dictionary: " + path.string());
  return entries;
}

std::pair<std::string, float> ctc_greedy_decode(const float* probs, int steps, int classes,
                                                const std::vector<std::string>& dictionary) {
  std::string text;
  double sum = 0;
  int kept = 0;
  int previous = -1;
  const int space = static_cast<int>(dictionary.size()) + 1;
  for (int t = 0; t < steps; ++t) {
    const float* row = probs + static_cast<size_t>(t) * classes;
    const int best = static_cast<int>(std::max_element(row, row + classes) - row);
    if (best != previous && best != 0) {
      if (best <= static_cast<int>(dictionary.size())) {
        text += dictionary[best - 1];
      } else if (best == space) {
        text += ' ';
      }
      sum += row[best];
      ++kept;
    }
    previous = best;
  }
  return {text, kept ? static_cast<float>(sum / kept) : 0.0f};
}

std::vector<cv::Point2f> unclip(const std::vector<cv::Point2f>& box, float ratio) {
  PolygonProvider metrics = polygon_provider();
  if (!metrics) throw std::logic_error("no polygon type installed for the box expansion");
  std::vector<Polygon::Point> pts;
  for (const auto& p : box) pts.emplace_back(p.x, p.y);
  const PolygonMetrics m = metrics(pts);
  if (m.length <= 0) return {};
  const double dist = m.area * ratio / m.length;
  ClipperLib::Path path;
  for (const auto& p : box) {
    path.emplace_back(static_cast<ClipperLib::cInt>(p.x), static_cast<ClipperLib::cInt>(p.y));
  }
  ClipperLib::ClipperOffset offset;
  offset.AddPath(path, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
  ClipperLib::Paths solution;
  offset.Execute(solution, dist);
  if (solution.size() != 1) return {};
  std::vector<cv::Point2f> out;
  for (const auto& ip : solution[0]) out.emplace_back(static_cast<float>(ip.X), static_cast<float>(ip.Y));
  return out;
}

std::vector<Quad> db_boxes(const cv::Mat& prob, cv::Size image_size, const EngineOptions& o) {
  cv::Mat bitmap = prob > o.det_thresh;  // CV_8U, 255 where set
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
  const float sx = static_cast<float>(image_size.width) / prob.cols;
  const float sy = static_cast<float>(image_size.height) / prob.rows;
  std::vector<Quad> boxes;
  const size_t n = std::min(contours.size(), static_cast<size_t>(o.max_candidates));
  for (size_t i = 0; i < n; ++i) {
    if (contours[i].size() < 3) continue;
    std::vector<cv::Point2f> contour(contours[i].begin(), contours[i].end());
    auto [box, side] = mini_box(contour);
    if (side < o.min_size) continue;
    if (box_score(prob, box) < o.box_thresh) continue;
    std::vector<cv::Point2f> expanded = unclip(std::vector<cv::Point2f>(box.begin(), box.end()), o.unclip_ratio);
    if (expanded.size() < 3) continue;
    auto [big, big_side] = mini_box(expanded);
    if (big_side < o.min_size + 2) continue;
    Quad scaled;
    for (int k = 0; k < 4; ++k) {
      scaled[k].x = std::clamp(std::round(big[k].x * sx), 0.0f, static_cast<float>(image_size.width));
      scaled[k].y = std::clamp(std::round(big[k].y * sy), 0.0f, static_cast<float>(image_size.height));
    }
    Quad ordered = order_clockwise(scaled);
    for (auto& p : ordered) {
      p.x = std::clamp(p.x, 0.0f, static_cast<float>(image_size.width - 1));
      p.y = std::clamp(p.y, 0.0f, static_cast<float>(image_size.height - 1));
    }
    if (static_cast<int>(distance(ordered[0], ordered[1])) <= 3) continue;
    if (static_cast<int>(distance(ordered[0], ordered[3])) <= 3) continue;
    boxes.push_back(ordered);
  }
  sort_reading_order(boxes);
  return boxes;
}

void sort_reading_order(std::vector<Quad>& boxes) {
  std::stable_sort(boxes.begin(), boxes.end(), [](const Quad& a, const Quad& b) {
    if (a[0].y != b[0].y) return a[0].y < b[0].y;
    return a[0].x < b[0].x;
  });
  for (size_t i = 0; i + 1 < boxes.size(); ++i) {
    for (size_t j = i + 1; j > 0; --j) {
      if (std::fabs(boxes[j][0].y - boxes[j - 1][0].y) < 10 && boxes[j][0].x < boxes[j - 1][0].x) {
        std::swap(boxes[j], boxes[j - 1]);
      } else {
        break;
      }
    }
  }
}

cv::Mat crop_box(const cv::Mat& bgr, const Quad& box) {
  const int w = static_cast<int>(std::max(distance(box[0], box[1]), distance(box[2], box[3])));
  const int h = static_cast<int>(std::max(distance(box[0], box[3]), distance(box[1], box[2])));
  if (w < 1 || h < 1) return {};
  const cv::Point2f dst[4] = {{0, 0}, {static_cast<float>(w), 0}, {static_cast<float>(w), static_cast<float>(h)},
                              {0, static_cast<float>(h)}};
  cv::Mat m = cv::getPerspectiveTransform(box.data(), dst);
  cv::Mat out;
  cv::warpPerspective(bgr, out, m, cv::Size(w, h), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
  if (static_cast<double>(out.rows) / out.cols >= 1.5) cv::rotate(out, out, cv::ROTATE_90_COUNTERCLOCKWISE);
  return out;
}

cv::Rect rect_of(const Quad& box) {
  return cv::Rect(cv::Point(static_cast<int>(box[0].x), static_cast<int>(box[0].y)),
                  cv::Point(static_cast<int>(box[2].x), static_cast<int>(box[2].y)));
}

Quad quad_of(const cv::Rect& rect) {
  return Quad{cv::Point2f(rect.x, rect.y), cv::Point2f(rect.br().x, rect.y), cv::Point2f(rect.br().x, rect.br().y),
              cv::Point2f(rect.x, rect.br().y)};
}

std::vector<TextLine> merge_rows(std::vector<TextLine> lines) {
  auto top = [](const Quad& q) { return std::min(q[0].y, q[1].y); };
  auto bottom = [](const Quad& q) { return std::max(q[2].y, q[3].y); };
  auto left = [](const Quad& q) { return std::min(q[0].x, q[3].x); };
  auto right = [](const Quad& q) { return std::max(q[1].x, q[2].x); };
  std::vector<TextLine> out;
  for (auto& line : lines) {
    if (!out.empty()) {
      TextLine& last = out.back();
      const float overlap = std::min(bottom(last.box), bottom(line.box)) - std::max(top(last.box), top(line.box));
      const float height = std::min(bottom(last.box) - top(last.box), bottom(line.box) - top(line.box));
      const float gap = left(line.box) - right(last.box);
      if (height > 0 && overlap >= 0.5f * height && gap > -0.5f * height && gap < 2.0f * height) {
        const size_t a = core::cp_length(last.text), b = core::cp_length(line.text);
        last.confidence = (last.confidence * a + line.confidence * b) / static_cast<float>(std::max<size_t>(a + b, 1));
        last.text = tidy_spaces(last.text + " " + line.text);
        const float l = std::min(left(last.box), left(line.box)), r = std::max(right(last.box), right(line.box));
        const float t = std::min(top(last.box), top(line.box)), btm = std::max(bottom(last.box), bottom(line.box));
        last.box = Quad{cv::Point2f(l, t), cv::Point2f(r, t), cv::Point2f(r, btm), cv::Point2f(l, btm)};
        continue;
      }
    }
    out.push_back(std::move(line));
  }
  return out;
}

namespace {

// How many of the other script's models the sample readings of `pages` pages read at once
// share (see Engine::prepare): one for every three pages where the languages read Chinese
// first; one where they do not (an English knowledge base), since its pages are sampled only
// where their reading found Chinese text.
size_t samplers(const std::string& languages, int pages) {
  if (languages.rfind("chi_", 0) != 0) return 1;
  return static_cast<size_t>(std::max(1, (pages + 2) / 3));
}

}  // namespace

struct Engine::Impl {
  Model det;
  Model rec;
  std::vector<std::string> dictionary;
  std::unique_ptr<LineReader> lines;  // the Tesseract recogniser, when chosen
  // Whole pages are read in the other Chinese script too, when its data is installed.
  std::unique_ptr<LineReader> other_script;
  // The languages other than Chinese, which the Latin runs of a page read with a Chinese
  // model are read with again (latin_run_languages).
  std::unique_ptr<LineReader> latin_runs;
  // The same reader where a page is read with them first (latin_languages), else null.
  const LineReader* latin = nullptr;
  std::vector<fs::path> files;
  std::atomic<int> pages_in_flight{0};  // pages being read by Tesseract now
};

Engine::Engine(const EngineParams& params, const EngineOptions& options)
    : params_(params), options_(options), impl_(std::make_unique<Impl>()) {
  if (options_.threads <= 0) {
    // More runtime threads than usable cores make the runtime's spinning workers fight each
    // other and slow every run down.
    options_.threads = std::clamp(static_cast<int>(core::usable_cores()), 1, 4);
  }
  if (options_.recogniser != "tesseract" && options_.recogniser != "tesseract-lines" &&
      options_.recogniser != "ppocr") {
    throw EngineLoadError("unknown recogniser: " + options_.recogniser);
  }
  const fs::path det_path = params.models_dir / det_model_file(params.det_model_type);
  const fs::path rec_path = params.models_dir / rec_model_file(params.rec_model_type);
  // Tesseract's page reading finds its own lines: the detection model is then only
  // checked for, so a set whose files are missing still fails here.
  if (options_.recogniser == "tesseract") {
    std::error_code ec;
    if (!fs::is_regular_file(det_path, ec)) throw EngineLoadError("model file not found: " + det_path.string());
  } else {
    impl_->det = open_model(det_path, options_.threads);
    impl_->files.push_back(det_path);
  }
  if (options_.recogniser != "ppocr") {
    const fs::path tessdata = params.tessdata.empty() ? default_tessdata() : params.tessdata;
    const bool whole_pages = options_.recogniser == "tesseract";
    // A list that names Chinese and Latin languages reads pages with its Chinese models and
    // their Latin runs with the others: given both at once, Tesseract lets the Latin model
    // take over Chinese words next to Latin ones.
    const std::string runs = whole_pages ? latin_run_languages(params.languages) : "";
    const std::string read_with = whole_pages ? page_languages(params.languages) : params.languages;
    // The other script's reader loads beside the first one.
    const std::string other = other_script_languages(read_with);
    const std::string latin = whole_pages ? latin_languages(params.languages) : "";
    const size_t pages_at_once = static_cast<size_t>(std::max(1, options_.pages_at_once));
    const auto load_lines = [&] {
      // With a first reading in other languages, whole pages read with all of them are the
      // few with Chinese text: their readers load as such pages come.
      const size_t page_readers = latin.empty() ? pages_at_once : 1;
      const auto load_pages = [&] {
        impl_->lines = std::make_unique<LineReader>(tessdata, read_with, options_.threads, page_readers);
      };
      if (runs.empty()) {
        load_pages();
        return;
      }
      core::side_by_side(
          [&] { impl_->latin_runs = std::make_unique<LineReader>(tessdata, runs, options_.threads, pages_at_once); },
          load_pages);
      impl_->lines->read_latin_with(impl_->latin_runs.get());
      // The first reading is in those languages: the one reader does both.
      if (!latin.empty()) impl_->latin = impl_->latin_runs.get();
    };
    if (options_.recogniser == "tesseract" && !other.empty() && installed(tessdata, other)) {
      core::side_by_side(
          [&] {
            const size_t sample_readers = samplers(params.languages, options_.pages_at_once);
            impl_->other_script = std::make_unique<LineReader>(tessdata, other, 1, sample_readers);
            impl_->other_script->set_brief_limit(sample_readers);
          },
          load_lines);
      if (impl_->latin_runs) impl_->other_script->read_latin_with(impl_->latin_runs.get());
    } else {
      load_lines();
    }
    for (const auto& f : language_files(tessdata, params.languages)) impl_->files.push_back(f);
    if (impl_->other_script) {
      for (const auto& f : language_files(tessdata, other)) impl_->files.push_back(f);
    }
    return;
  }
  fs::path dict_path = rec_path;
  dict_path.replace_extension(".txt");
  std::error_code ec;
  if (!fs::is_regular_file(dict_path, ec)) dict_path = params.models_dir / "ppocr_keys_v1.txt";
  impl_->dictionary = load_dictionary(dict_path);
  impl_->rec = open_model(rec_path, options_.threads);
  impl_->files.push_back(rec_path);

  // The class count must be the dictionary plus the blank and the space; read it from the
  // model's declared shape, or from one run on a blank line when the shape leaves it open.
  int64_t classes = -1;
  try {
    auto shape = impl_->rec.session->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    if (shape.size() == 3) classes = shape[2];
    if (classes <= 0) {
      std::vector<float> blank(static_cast<size_t>(3) * options_.rec_height * options_.rec_min_width, 0.0f);
      auto [values, out_shape] = run_model(impl_->rec, blank, {1, 3, options_.rec_height, options_.rec_min_width});
      if (out_shape.size() == 3) classes = out_shape[2];
    }
  } catch (const Ort::Exception& e) {
    throw EngineLoadError("cannot inspect recognition model " + rec_path.string() + ": " + e.what());
  }
  const int64_t expected = static_cast<int64_t>(impl_->dictionary.size()) + 2;
  if (classes != expected) {
    throw EngineLoadError("recognition model " + rec_path.filename().string() + " has " + std::to_string(classes) +
                          " output classes, but dictionary " + dict_path.filename().string() + " needs " +
                          std::to_string(expected) + " (" + std::to_string(impl_->dictionary.size()) +
                          " entries + blank + space)");
  }
}

Engine::~Engine() = default;

size_t Engine::dictionary_size() const { return impl_->dictionary.size(); }

std::vector<fs::path> Engine::files() const { return impl_->files; }

std::string Engine::languages() const { return impl_->lines ? impl_->lines->languages() : std::string(); }

std::vector<Quad> Engine::detect(const cv::Mat& image) const {
  if (!impl_->det.session) throw std::logic_error("this engine reads whole pages and has no detection model loaded");
  const cv::Mat bgr = as_bgr(image);
  if (bgr.empty()) return {};
  const int h = bgr.rows, w = bgr.cols;
  double ratio = 1.0;
  if (std::max(h, w) > options_.limit_side_len) ratio = static_cast<double>(options_.limit_side_len) / std::max(h, w);
  const int rh = std::max(static_cast<int>(std::lround(static_cast<int>(h * ratio) / 32.0)) * 32, 32);
  const int rw = std::max(static_cast<int>(std::lround(static_cast<int>(w * ratio) / 32.0)) * 32, 32);
  cv::Mat resized;
  cv::resize(bgr, resized, cv::Size(rw, rh));
  cv::Mat f;
  resized.convertTo(f, CV_32FC3, 1.0 / 255.0);
  const cv::Scalar mean(0.485, 0.456, 0.406), stdv(0.229, 0.224, 0.225);
  cv::subtract(f, mean, f);
  cv::divide(f, stdv, f);
  std::vector<float> input;
  input.reserve(static_cast<size_t>(3) * rh * rw);
  append_chw(f, input, rw);
  auto [values, shape] = run_model(impl_->det, input, {1, 3, rh, rw});
  if (shape.size() != 4) throw std::runtime_error("unexpected detection output");
  cv::Mat prob(static_cast<int>(shape[2]), static_cast<int>(shape[3]), CV_32FC1, values.data());
  return db_boxes(prob, bgr.size(), options_);
}

std::vector<std::pair<std::string, float>> Engine::recognise(const std::vector<cv::Mat>& crops) const {
  if (impl_->lines) return impl_->lines->read(crops);
  std::vector<std::pair<std::string, float>> results(crops.size());
  std::vector<size_t> order(crops.size());
  std::iota(order.begin(), order.end(), 0);
  auto ratio = [&](size_t i) {
    return crops[i].empty() ? 0.0 : static_cast<double>(crops[i].cols) / crops[i].rows;
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ratio(a) < ratio(b); });
  const int hgt = options_.rec_height;
  for (size_t start = 0; start < order.size(); start += options_.rec_batch) {
    const size_t end = std::min(order.size(), start + options_.rec_batch);
    double max_ratio = static_cast<double>(options_.rec_min_width) / hgt;
    for (size_t k = start; k < end; ++k) max_ratio = std::max(max_ratio, ratio(order[k]));
    const int width = static_cast<int>(hgt * max_ratio);
    std::vector<float> input;
    input.reserve((end - start) * 3 * hgt * width);
    for (size_t k = start; k < end; ++k) {
      const cv::Mat crop = as_bgr(crops[order[k]]);
      if (crop.empty()) {
        input.resize(input.size() + static_cast<size_t>(3) * hgt * width, 0.0f);
        continue;
      }
      const int rw = std::min(width, static_cast<int>(std::ceil(hgt * ratio(order[k]))));
      cv::Mat resized, f;
      cv::resize(crop, resized, cv::Size(std::max(rw, 1), hgt));
      resized.convertTo(f, CV_32FC3, 2.0 / 255.0, -1.0);
      append_chw(f, input, width);
    }
    auto [values, shape] = run_model(impl_->rec, input,
                                     {static_cast<int64_t>(end - start), 3, hgt, static_cast<int64_t>(width)});
    if (shape.size() != 3) throw std::runtime_error("unexpected recognition output");
    const int steps = static_cast<int>(shape[1]), classes = static_cast<int>(shape[2]);
    for (size_t k = start; k < end; ++k) {
      const float* line = values.data() + (k - start) * static_cast<size_t>(steps) * classes;
      results[order[k]] = crops[order[k]].empty() ? std::pair<std::string, float>{"", 0.0f}
                                                  : ctc_greedy_decode(line, steps, classes, impl_->dictionary);
    }
  }
  return results;
}

std::vector<TextLine> Engine::run(const cv::Mat& image, DocumentScript* document, int dpi) const {
  if (options_.recogniser == "tesseract") {
    // Tesseract takes grey pages as they are (it reads grey pixels in any case).
    check_pixels(image);
    if (image.empty() || image.rows < 8 || image.cols < 8) return {};
    // Every line layout analysis found is kept, however unsure: a line of a poor scan
    // read with little confidence is mostly right still (slivers are dropped in
    // read_page).
    return read_page_in_its_script(image, document, dpi);
  }
  const cv::Mat bgr = as_bgr(image);
  std::vector<Quad> boxes = detect(bgr);
  std::vector<cv::Mat> crops;
  crops.reserve(boxes.size());
  for (const auto& b : boxes) crops.push_back(crop_box(bgr, b));
  auto texts = recognise(crops);
  const float drop = impl_->lines ? options_.tess_drop_score : options_.drop_score;
  std::vector<TextLine> lines;
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (texts[i].second < drop || texts[i].first.empty()) continue;
    lines.push_back(TextLine{texts[i].first, texts[i].second, boxes[i]});
  }
  return merge_rows(std::move(lines));
}

namespace {

// Runs `read` on a thread of its own, whose end lets the threads of the OpenMP teams it
// made go (see LineReader::read). Tesseract's parallel loops use their threads only when
// `parallel_loops`; otherwise each page takes one core.
template <class Read>
void on_own_thread(bool parallel_loops, Read&& read) {
  std::exception_ptr failure;
  std::thread([&] {
    if (!parallel_loops) omp_set_max_active_levels(0);
    try {
      read();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

// How sure a page's reading was of its own script's characters on the given lines of the
// layout it was read with. A line's box may change a little in recognition (blobs joined,
// specks left out, most on a skewed page), so a line read counts as one of them where the
// two boxes share half the smaller one.
PageScript on_lines(const std::vector<LineScript>& read, const std::vector<cv::Rect>& lines) {
  PageScript out;
  for (const LineScript& line : read) {
    const bool sampled = std::any_of(lines.begin(), lines.end(), [&](const cv::Rect& l) {
      return (l & line.box).area() * 2 >= std::min(l.area(), line.box.area());
    });
    if (!sampled) continue;
    const int n = out.ideographs + line.script.ideographs;
    if (n > 0) out.confidence = (out.confidence * out.ideographs + line.script.confidence * line.script.ideographs) / n;
    out.ideographs = n;
  }
  return out;
}

}  // namespace

struct Engine::Kept {
  std::vector<TextLine> lines;
  bool simplified = false;    // the Simplified model's reading was kept
  bool tells_script = false;  // the page held enough characters of one script to tell
};

std::vector<TextLine> Engine::read_page_in_its_script(const cv::Mat& bgr, DocumentScript* document, int dpi) const {
  // Tesseract's own parallel loops stay off: on one page they gain nothing measurable, and
  // while other pages, engines or processes keep the cores busy their waiting threads spin
  // and slow every page many times over. Each page takes one core; a page read while the
  // engine reads no other may read its two scripts at once (read_page_in_both_scripts).
  struct InFlight {
    std::atomic<int>& count;
    const bool alone;
    explicit InFlight(std::atomic<int>& c) : count(c), alone(c.fetch_add(1) == 0) {}
    ~InFlight() { count.fetch_sub(1); }
  } in_flight(impl_->pages_in_flight);
  const bool two_at_once = in_flight.alone;
  std::vector<TextLine> found;
  // A Chinese knowledge base reads the pages of a document whose pages so far mostly told no
  // script (an English one) with the Latin model first too.
  // There, as on a page whose sample read as Latin text alone, scanning faults rather than
  // Chinese text make its lines unsure (latin_line_doubtful).
  const LineReader* latin_first = impl_->latin;
  const bool told_no_script = !latin_first && document && document->mostly_without_script();
  if (told_no_script) latin_first = impl_->latin_runs.get();
  if (latin_first && !(document && document->mostly_with_script())) {
    std::optional<std::vector<TextLine>> kept;
    on_own_thread(false, [&] { kept = read_latin_first(*latin_first, bgr, dpi, told_no_script); });
    if (kept) {
      if (document) document->add_page_without_script();
      return std::move(*kept);
    }
  }
  if (!impl_->other_script) {
    on_own_thread(false, [&] { found = impl_->lines->read_page_here(bgr, PageFacts(), dpi); });
    return found;
  }
  if (impl_->lines->languages().find("chi_tra") == std::string::npos) return read_page_in_both_scripts(bgr, two_at_once, dpi);
  // A knowledge base whose first language is not Chinese (English) mostly holds pages
  // without Chinese text; so does a document whose pages so far told no script.
  const bool chinese_likely = params_.languages.rfind("chi_", 0) == 0 &&
                              !(document && document->mostly_without_script());
  Kept kept = read_judged(bgr, document && document->mostly_simplified(), chinese_likely, dpi);
  if (document) {
    if (kept.tells_script) {
      document->add_page(kept.simplified);
    } else {
      document->add_page_without_script();
    }
  }
  return std::move(kept.lines);
}

std::optional<std::vector<TextLine>> Engine::read_latin_first(const LineReader& latin, const cv::Mat& bgr, int dpi,
                                                               bool latin_sampled) const {
  std::vector<TextLine> lines = latin.read_page_here(bgr, PageFacts(), dpi);
  std::vector<size_t> unsure;
  std::vector<cv::Rect> boxes;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!(latin_sampled ? latin_line_doubtful(lines[i]) : latin_line_unsure(lines[i]))) continue;
    unsure.push_back(i);
    boxes.push_back(rect_of(lines[i].box));
  }
  const bool kept = latin_sampled ? latin_sampled_reading_kept(unsure.size(), lines.size())
                                  : latin_reading_kept(unsure.size(), lines.size());
  if (!kept) return std::nullopt;
  std::vector<PageScript> scripts;
  const std::vector<TextLine> again = impl_->lines->read_boxes_here(bgr, boxes, dpi, &scripts);
  // The lines that read as Chinese are read with the other script's model too, and each is
  // kept in the script it tells.
  std::vector<size_t> chinese;
  std::vector<cv::Rect> chinese_boxes;
  for (size_t k = 0; k < unsure.size(); ++k) {
    const bool replaces = latin_sampled ? chinese_reading_replaces_doubtful(lines[unsure[k]], again[k])
                                        : chinese_reading_replaces(lines[unsure[k]], again[k]);
    if (!replaces) continue;
    chinese.push_back(k);
    chinese_boxes.push_back(boxes[k]);
  }
  std::vector<PageScript> other_scripts;
  const std::vector<TextLine> other =
      impl_->other_script ? impl_->other_script->read_boxes_here(bgr, chinese_boxes, dpi, &other_scripts)
                          : std::vector<TextLine>();
  const bool other_is_simplified = impl_->other_script && impl_->other_script->languages().find("chi_sim") != std::string::npos;
  for (size_t j = 0; j < chinese.size(); ++j) {
    const size_t k = chinese[j];
    bool take_other = false;
    if (j < other.size()) {
      const PageScript& traditional = other_is_simplified ? scripts[k] : other_scripts[j];
      const PageScript& simplified = other_is_simplified ? other_scripts[j] : scripts[k];
      take_other = few_say_simplified(traditional, simplified) == other_is_simplified;
    }
    lines[unsure[k]] = take_other ? other[j] : again[k];
  }
  return lines;
}

Engine::Kept Engine::read_judged(const cv::Mat& bgr, bool simplified_likely, bool chinese_likely, int dpi) const {
  // The page is laid out with the model of the script it is likely printed in and its
  // three widest lines read with the other model before it is recognised. Where those say
  // the page is surely in the other script it is read with that model instead, and the
  // first model reads the sample; otherwise it is read with the layout found. The reading
  // is kept when its model was the surer on the sample; else the page is read with the
  // other model too and kept in the script whose model was the surer over the whole page.
  // A page whose sample holds too few characters of a script alone in both readings is kept
  // in Traditional, the knowledge base's script. A page likely without Chinese text is read
  // first, and its sample read with the other model only when the reading found enough
  // characters of its script on those lines: an English page costs no second model.
  constexpr size_t kSampleLines = 3;
  const LineReader* readers[2] = {impl_->lines.get(), impl_->other_script.get()};  // Traditional, Simplified
  Kept kept;
  on_own_thread(false, [&] {
    std::optional<LaidOutPage> page(readers[simplified_likely]->lay_out_here(bgr, dpi));
    const std::vector<cv::Rect> sample = script_sample_lines(page->lines(), kSampleLines);
    // The lines of a skewed page are read alone turned level: their boxes take in parts of
    // their neighbours.
    const float skew = page->skew();
    PageScript other_sample;
    LetterCounts letters;
    if (chinese_likely) other_sample = readers[!simplified_likely]->read_lines_here(bgr, sample, dpi, skew, &letters);
    // A page whose sample reads as Latin text alone (an English page) is read with the Latin
    // model first, as a page without Chinese text is: its one reading costs what the Latin
    // model's alone does, where the Chinese one and a second reading of every Latin run cost
    // twice that and more. Where that reading is not kept, the page is read as any other.
    if (chinese_likely && impl_->latin_runs && latin_text_alone(letters)) {
      page.reset();
      if (auto latin = read_latin_first(*impl_->latin_runs, bgr, dpi, true)) {
        kept.lines = std::move(*latin);
        return;
      }
      page.emplace(readers[simplified_likely]->lay_out_here(bgr, dpi));
    }
    const bool flipped = chinese_likely && other_script_first(other_sample, !simplified_likely);
    const bool simplified_first = simplified_likely != flipped;
    PageScript first_page;
    std::vector<LineScript> first_lines;
    std::vector<TextLine> first;
    PageScript second_sample;
    if (flipped) {
      page.reset();
      first = readers[simplified_first]->read_page_here(bgr, PageFacts(&first_page, &first_lines), dpi);
      second_sample = readers[!simplified_first]->read_lines_here(bgr, sample, dpi, skew);
    } else {
      first = page->read(PageFacts(&first_page, &first_lines));
      const PageScript read_sample = on_lines(first_lines, sample);
      if (!chinese_likely && sample_tells_script(read_sample)) {
        other_sample = readers[!simplified_likely]->read_lines_here(bgr, sample, dpi, skew);
      }
      second_sample = other_sample;
    }
    // The page in Traditional, the knowledge base's script.
    auto keep_traditional = [&] {
      kept.lines = simplified_first ? readers[0]->read_page_here(bgr, PageFacts(), dpi) : std::move(first);
    };
    // The page read with the other model too, and kept in the script whose model was the
    // surer of its own characters over the whole page.
    auto judge_whole_pages = [&] {
      PageScript second_page;
      std::vector<TextLine> second = readers[!simplified_first]->read_page_here(bgr, PageFacts(&second_page), dpi);
      const PageScript& traditional = simplified_first ? second_page : first_page;
      const PageScript& simplified = simplified_first ? first_page : second_page;
      kept.simplified = printed_simplified(traditional, simplified);
      kept.tells_script = tells_script(traditional) && tells_script(simplified);
      kept.lines = std::move(kept.simplified == simplified_first ? first : second);
    };
    const PageScript first_sample = on_lines(first_lines, sample);
    if (reading_kept(first_sample, second_sample)) {
      kept = Kept{std::move(first), simplified_first, true};
      return;
    }
    if (!sample_tells_script(first_sample) && !sample_tells_script(second_sample)) {
      keep_traditional();
      return;
    }
    // The page in the script `simplified`: the first reading, or one with the other model.
    auto keep_script = [&](bool simplified) {
      kept.simplified = simplified;
      kept.lines = simplified == simplified_first ? std::move(first)
                                                  : readers[simplified]->read_page_here(bgr, PageFacts(), dpi);
    };
    constexpr int kFewForMargins = 8;
    if (std::min(first_sample.ideographs, second_sample.ideographs) < kFewForMargins) {
      keep_script(few_say_simplified(simplified_first ? second_sample : first_sample,
                                     simplified_first ? first_sample : second_sample));
      return;
    }
    // Both models reading the sample's lines alone: like with like (a page read with the
    // other model first had its sample read so before).
    const PageScript first_alone =
        flipped ? other_sample : readers[simplified_first]->read_lines_here(bgr, sample, dpi, skew);
    const PageScript& traditional = simplified_first ? second_sample : first_alone;
    const PageScript& simplified = simplified_first ? first_alone : second_sample;
    switch (judge_samples(traditional, simplified)) {
      case SampledScript::traditional: kept.tells_script = true; keep_script(false); break;
      case SampledScript::simplified: kept.tells_script = true; keep_script(true); break;
      case SampledScript::open: judge_whole_pages(); break;
    }
  });
  return kept;
}

std::vector<TextLine> Engine::read_page_in_both_scripts(const cv::Mat& bgr, bool two_at_once, int dpi) const {
  // Both readings at once, as the two threads of one OpenMP team: Tesseract's own
  // parallel loops inside each are then nested, and nested loops run on the thread that
  // meets them, so the two readings take two cores rather than two teams of them. A
  // page read beside others reads the two one after the other.
  const LineReader* readers[2] = {impl_->lines.get(), impl_->other_script.get()};
  std::vector<TextLine> found[2];
  PageScript scripts[2];
  std::exception_ptr failures[2];
  on_own_thread(true, [&] {
    omp_set_max_active_levels(1);
#pragma omp parallel for num_threads(two_at_once ? 2 : 1) schedule(static, 1)
    for (int i = 0; i < 2; ++i) {
      try {
        found[i] = readers[i]->read_page_here(bgr, PageFacts{&scripts[i]}, dpi);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  });
  for (const auto& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  // The first reading is in Simplified: it is kept only for a page clearly printed so.
  return printed_simplified(scripts[1], scripts[0]) ? std::move(found[0]) : std::move(found[1]);
}

void Engine::prepare(int pages) const {
  if (!impl_->lines || options_.recogniser != "tesseract" || pages <= 0) return;
  const auto count = static_cast<size_t>(pages);
  // The pages' first readings (see the constructor).
  const LineReader& first = impl_->latin ? *impl_->latin : *impl_->lines;
  const auto prepare_first = [&] {
    first.prepare(count);
    if (impl_->latin_runs) impl_->latin_runs->prepare(count);
  };
  if (!impl_->other_script) {
    prepare_first();
    return;
  }
  const size_t sample_readers = samplers(params_.languages, pages);
  impl_->other_script->set_brief_limit(sample_readers);
  core::side_by_side([&] { impl_->other_script->prepare(sample_readers); }, prepare_first);
}

std::vector<TextLine> Engine::run_file(const fs::path& image, DocumentScript* document, int dpi) const {
  if (const auto size = convert::declared_image_file_size(image)) convert::check_decodable(*size);
  cv::Mat bgr = read_picture(image);
  if (bgr.empty()) throw std::runtime_error("cannot read image: " + image.string());
  return run(bgr, document, dpi);
}

}  // namespace kb::ocr
