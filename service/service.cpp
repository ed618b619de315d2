#include "service/service.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <charconv>
#include <nlohmann/json.hpp>
#include <string_view>

#include "imaging/parallel.h"
#include "service/metrics.h"
#include "service/page.h"

namespace {

using httplib::Request;
using httplib::Response;

// A request's line and headers, and the slack over --max-bytes for a body's framing.
constexpr std::size_t kHeaderBytes = 64 << 10;
// Connections served at once besides the cut-out requests the queue holds: room for health
// probes, metrics and prompt refusals while every held request is busy.
constexpr int kSpareConnections = 64;
// What a refused client is told to wait before it tries again, in seconds.
constexpr const char* kRetryAfter = "1";

constexpr std::string_view kCutout = "/v1/cutout";

// The page runs only its own inline script and style, shows only pictures it holds (blob: URLs)
// and talks only to the service it came from: whatever a picture's name or an answer holds, it
// cannot load or send anything elsewhere.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src blob: data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// What the service answers on each path, and by which method.
struct Route {
  std::string_view path, method;
};
constexpr Route kRoutes[] = {{"/", "GET"}, {"/healthz", "GET"}, {"/readyz", "GET"}, {"/metrics", "GET"}, {kCutout, "POST"}};

const Route* routeOf(std::string_view path) {
  auto found = std::ranges::find(kRoutes, path, &Route::path);
  return found == std::end(kRoutes) ? nullptr : found;
}

// Health and readiness answer whoever asks: probes carry no token. So does the page, which holds
// nothing secret and asks its user for the token: a browser cannot bear one to load it.
bool needsToken(std::string_view path) { return path != "/healthz" && path != "/readyz" && path != "/"; }

// Every byte of the expected token is looked at whatever the given one holds, so the time taken
// tells nothing of how much of it was right.
bool sameToken(std::string_view given, std::string_view expected) {
  unsigned difference = given.size() != expected.size();
  for (std::size_t i = 0; i < expected.size(); ++i)
    difference |= unsigned(std::uint8_t(expected[i]) ^ std::uint8_t(i < given.size() ? given[i] : 0));
  return difference == 0;
}

// A request that is not answered with a picture: its status and its line.
struct Refusal {
  int status;
  std::string line;
  bool retry = false;  // the client may try again soon (Retry-After)
  std::string allow{};  // the method the path is answered by, for a 405
};

int statusFor(Failure::Kind kind) {
  switch (kind) {
    case Failure::Kind::input: return 400;
    case Failure::Kind::tooLarge: return 413;
    case Failure::Kind::noSubject: return 422;
    case Failure::Kind::other: break;
  }
  return 500;
}

std::string seconds(double value) {
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr) + " s";
}

// A line in JSON: bytes that are not UTF-8 (a path, an option's value) become U+FFFD rather
// than making the answer unreadable.
std::string json(std::string_view key, std::string_view value) {
  return nlohmann::json{{key, value}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The refusals httplib makes itself, before any handler of ours sees the request.
std::string lineFor(int status) {
  switch (status) {
    case 400: return "cannot read the request";
    case 413: return "the request is too large";
    case 414: return "the request's target is too long";
    case 416: return "cannot read the request's Range";
    default: return "the request failed with status " + std::to_string(status);
  }
}

// The request being answered on this thread: when it began, the stream it is read from (none
// for a request handed over whole), and whether its body may be left unread.
struct Exchange {
  Clock::time_point started = Clock::now();
  SocketStream* stream = nullptr;
  bool unread = false;
};
thread_local Exchange* current = nullptr;

// httplib's parsing and routing, one request at a time from a stream of ours.
class Router : public httplib::Server {
 public:
  // Whether the connection may carry another request after this one.
  bool answer(httplib::Stream& stream, bool last) {
    bool closed = false;
    return process_request(stream, last, closed, nullptr) && !closed;
  }
};

}  // namespace

struct Service::State {
  explicit State(ServiceSetup s)
      : setup(std::move(s)),
        admission(setup.options.queue >= 1 ? setup.options.queue : 4 * imaging::coreCount()),
        workers(int(std::min<std::int64_t>(admission.limit(), setup.workers >= 1 ? setup.workers : imaging::coreCount())),
                setup.run),
        connections({.connections = int(admission.limit()) + kSpareConnections,
                     .headerBytes = kHeaderBytes,
                     .idle = std::chrono::seconds(5),
                     .headers = std::chrono::seconds(10)},
                    [this](SocketStream& stream, bool last) { return exchange(stream, last); }) {
    setup.defaults.maxPixels = setup.options.maxPixels;
    route();
  }

  ServiceSetup setup;
  Metrics metrics;
  Admission admission;
  Workers workers;
  Router router;
  std::atomic<bool> ready{false}, draining{false};
  // Declared last: its threads use everything above, and are joined first.
  Connections connections;

  std::chrono::duration<double> requestTime() const {
    return std::chrono::duration<double>(std::min(setup.options.requestSeconds, 86400.0 * 7));
  }

  Next exchange(SocketStream& stream, bool last) {
    Exchange here{.stream = &stream};
    current = &here;
    const bool another = router.answer(stream, last) && !stream.overBudget() && !stream.timedOut();
    current = nullptr;
    if (here.unread) return Next::closeUnread;
    return another ? Next::another : Next::close;
  }

  void refuse(Response& res, const Refusal& refusal, bool unread = false) const {
    res.status = refusal.status;
    res.set_content(json("error", refusal.line), "application/json");
    if (refusal.retry) res.set_header("Retry-After", kRetryAfter);
    if (refusal.status == 401) res.set_header("WWW-Authenticate", "Bearer");
    if (!refusal.allow.empty()) res.set_header("Allow", refusal.allow);
    if (unread) {
      // The body stays unread: the connection cannot carry another request.
      res.set_header("Connection", "close");
      if (current) current->unread = true;
    }
  }

  // 404 for a path the service does not have, 405 for a method it does not answer there.
  Refusal misrouted(const Request& req) const {
    const Route* route = routeOf(req.path);
    if (!route) return {404, "no such path: " + req.path};
    return {405, req.method + " is not answered on " + req.path + " (" + std::string(route->method) + " is)", false,
            std::string(route->method)};
  }

  std::optional<Refusal> unauthorized(const Request& req) const {
    if (setup.token.empty() || !needsToken(req.path)) return std::nullopt;
    const std::string given = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "bearer ";
    const bool bearer = given.size() > scheme.size() &&
                        std::ranges::equal(std::string_view(given).substr(0, scheme.size()), scheme,
                                           [](char a, char b) { return std::tolower(std::uint8_t(a)) == b; });
    if (bearer && sameToken(std::string_view(given).substr(scheme.size()), setup.token)) return std::nullopt;
    return Refusal{401, "a valid token is needed: Authorization: Bearer <token>"};
  }

  // What refuses a cut-out before its body is read: readiness, and the body's announced size.
  std::optional<Refusal> refusedUpFront(const Request& req) const {
    if (draining) return Refusal{503, "the service is shutting down", true};
    if (!ready) return Refusal{503, "the service is starting", true};
    if (req.get_header_value("Transfer-Encoding") == "chunked") return std::nullopt;
    if (!req.has_header("Content-Length"))
      return Refusal{411, "the picture is the request's body: it needs a Content-Length"};
    const std::string text = req.get_header_value("Content-Length");
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    const bool tooLong = error == std::errc::result_out_of_range;
    if (end != text.data() + text.size() || (error != std::errc{} && !tooLong))
      return Refusal{400, "cannot read the Content-Length"};
    if (tooLong || length > std::uint64_t(setup.options.maxBytes))
      return Refusal{413, "the request's body is larger than " + std::to_string(setup.options.maxBytes) + " bytes"};
    return std::nullopt;
  }

  Refusal busy() const {
    return {503, "the service is busy: " + std::to_string(admission.limit()) + " requests are in flight", true};
  }

  // The body as the job's parts: the picture itself, or a form's parts.
  std::optional<Refusal> readBody(const Request& req, const httplib::ContentReader& read, RequestParts& parts) const {
    const auto limit = std::uint64_t(setup.options.maxBytes);
    std::uint64_t total = 0;
    auto fits = [&](std::size_t n) { return (total += n) <= limit; };
    const bool form = req.is_multipart_form_data();
    std::vector<httplib::MultipartFormData> fields;
    const bool whole =
        form ? read(
                   [&](const httplib::MultipartFormData& field) {
                     fields.push_back(field);
                     return true;
                   },
                   [&](const char* data, std::size_t n) {
                     if (!fits(n) || fields.empty()) return false;
                     fields.back().content.append(data, n);
                     return true;
                   })
             : read([&](const char* data, std::size_t n) {
                 if (!fits(n)) return false;
                 parts.picture.append(data, n);
                 return true;
               });
    const SocketStream* stream = current ? current->stream : nullptr;
    if (total > limit || (stream && stream->overBudget()))
      return Refusal{413, "the request's body is larger than " + std::to_string(limit) + " bytes"};
    if (stream && stream->timedOut())
      return Refusal{408, "the request's body did not arrive within " + seconds(requestTime().count())};
    if (!whole) return Refusal{400, form ? "cannot read the form" : "cannot read the request's body"};
    return form ? formParts(fields, parts) : std::nullopt;
  }

  // A form's parts: the picture ("image"), a background picture (a file named "background"),
  // and options (text fields). A file input left empty sends a part with neither name nor
  // bytes, which counts as not sent.
  static std::optional<Refusal> formParts(std::vector<httplib::MultipartFormData>& fields, RequestParts& parts) {
    bool image = false;
    for (auto& field : fields) {
      const bool file = !field.filename.empty() || !field.content_type.empty();
      if (file && field.filename.empty() && field.content.empty()) continue;
      if (field.name == "image") {
        if (std::exchange(image, true)) return Refusal{400, "image is given twice"};
        parts.picture = std::move(field.content);
      } else if (field.name == "background" && file) {
        if (parts.backgroundPicture) return Refusal{400, "background is given twice"};
        parts.backgroundPicture = std::move(field.content);
      } else {
        parts.options.emplace_back(field.name, std::move(field.content));
      }
    }
    if (!image) return Refusal{400, "the form has no image part"};
    return std::nullopt;
  }

  void cutout(const Request& req, Response& res, const httplib::ContentReader& read) {
    if (auto refusal = refusedUpFront(req)) return refuse(res, *refusal, true);
    auto slot = admission.take();
    if (!slot) return refuse(res, busy(), true);
    const Clock::time_point started = current ? current->started : Clock::now();
    const auto deadline = started + std::chrono::duration_cast<Clock::duration>(requestTime());
    if (current && current->stream) current->stream->limit(setup.options.maxBytes + kHeaderBytes, deadline);

    RequestParts parts;
    for (const auto& [name, value] : req.params) parts.options.emplace_back(name, value);
    if (auto refusal = readBody(req, read, parts)) return refuse(res, *refusal, true);
    auto job = cutoutJob(std::move(parts), setup.defaults);
    if (!job) return refuse(res, {statusFor(job.failure().kind), job.failure().line});
    const imaging::FileFormat format = job->format;
    auto outcome = workers.outcome(workers.submit(std::move(*job), std::move(*slot)), deadline);
    if (!outcome) return refuse(res, {503, "the request took longer than " + seconds(requestTime().count()), true});
    if (!*outcome) return refuse(res, {statusFor(outcome->failure().kind), outcome->failure().line});

    PictureDone& done = **outcome;
    metrics.wrote(done.width * done.height);
    const SubjectBox& box = done.subject;
    res.status = 200;
    res.set_header("X-Image-Size", std::to_string(done.width) + "x" + std::to_string(done.height));
    res.set_header("X-Subject-Box", std::to_string(box.x) + "," + std::to_string(box.y) + "," +
                                        std::to_string(box.width) + "," + std::to_string(box.height));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    res.set_header("X-Processing-Ms", std::to_string(ms));
    res.body = std::move(done.bytes);
    res.set_header("Content-Type", mediaType(format));
  }

  void get(const Request& req, Response& res) {
    if (req.path == "/healthz") return res.set_content(json("status", "alive"), "application/json");
    if (req.path == "/readyz") {
      if (draining) return refuse(res, {503, "the service is shutting down"});
      if (!ready) return refuse(res, {503, "the service is starting"});
      return res.set_content(json("status", "ready"), "application/json");
    }
    if (req.path == "/metrics")
      return res.set_content(metrics.text({.waiting = std::int64_t(workers.waiting()),
                                           .inFlight = admission.held(),
                                           .ready = ready && !draining}),
                             "text/plain; version=0.0.4; charset=utf-8");
    if (req.path == "/") {
      res.set_header("Content-Security-Policy", kPagePolicy);
      return res.set_content(page().data(), page().size(), "text/html; charset=utf-8");
    }
    refuse(res, misrouted(req));
  }

  void log(const Request& req, const Response& res) {
    const double spent = std::chrono::duration<double>(Clock::now() - (current ? current->started : Clock::now())).count();
    metrics.answered(res.status, req.method == "POST" && req.path == kCutout, spent);
    auto or_ = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
    setup.log(or_(req.method) + " " + or_(req.path) + " " + std::to_string(res.status) + " " +
              std::to_string(res.body.size()) + " bytes " + std::to_string(std::llround(spent * 1000)) + " ms");
  }

  void route() {
    using Server = httplib::Server;
    // The stream's budget is what bounds a body not taken by a cut-out.
    router.set_payload_max_length(std::size_t(setup.options.maxBytes));
    router.set_pre_routing_handler([this](const Request& req, Response& res) {
      auto refusal = unauthorized(req);
      if (!refusal) return Server::HandlerResponse::Unhandled;
      refuse(res, *refusal, true);
      return Server::HandlerResponse::Handled;
    });
    // A client that waits for leave to send its body is refused before it sends it, where it can be.
    router.set_expect_100_continue_handler([this](const Request& req, Response& res) {
      std::optional<Refusal> refusal = unauthorized(req);
      if (!refusal && (req.method != "POST" || req.path != kCutout)) refusal = misrouted(req);
      if (!refusal) refusal = refusedUpFront(req);
      if (!refusal && admission.full()) refusal = busy();
      if (!refusal) return 100;
      refuse(res, *refusal, true);
      return refusal->status;
    });
    router.Get(".*", [this](const Request& req, Response& res) { get(req, res); });
    router.Options(".*", [this](const Request& req, Response& res) { refuse(res, misrouted(req)); });
    auto withBody = [this](const Request& req, Response& res, const httplib::ContentReader& read) {
      if (req.method == "POST" && req.path == kCutout) return cutout(req, res, read);
      refuse(res, misrouted(req), true);
    };
    router.Post(".*", withBody);
    router.Put(".*", withBody);
    router.Patch(".*", withBody);
    router.Delete(".*", withBody);
    // httplib's own refusals: a request it could not read leaves nothing on its connection
    // that can be trusted to start the next one.
    router.set_error_handler(Server::HandlerWithResponse([this](const Request&, Response& res) {
      if (!res.body.empty()) return Server::HandlerResponse::Unhandled;
      refuse(res, {res.status, lineFor(res.status)}, true);
      return Server::HandlerResponse::Handled;
    }));
    router.set_exception_handler([this](const Request&, Response& res, std::exception_ptr) {
      refuse(res, {500, "the request failed inside the service"}, true);
    });
    router.set_logger([this](const Request& req, const Response& res) { log(req, res); });
  }
};

Service::Service(ServiceSetup setup) : state_(std::make_unique<State>(std::move(setup))) {}

Service::~Service() = default;

Result<Connections::Bound> Service::listen(const Address& address) { return state_->connections.listen(address); }

void Service::ready() { state_->ready = true; }

void Service::drain() { state_->draining = true; }

bool Service::drained(Clock::time_point deadline) {
  while (state_->admission.held() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  state_->connections.stop();
  return state_->admission.held() == 0 && state_->connections.ended(deadline);
}

std::string Service::answer(const std::string& request) {
  httplib::detail::BufferStream stream;
  stream.write(request.data(), request.size());
  for (bool another = true; another;) {
    Exchange here;
    current = &here;
    another = state_->router.answer(stream, false) && !here.unread;
    current = nullptr;
  }
  return stream.get_buffer().substr(request.size());
}
