// The service over real HTTP on loopback ports: services started in this process on a free
// port (with the real job, or a stand-in that holds each job until the test lets it go, where
// the test needs requests in flight), and the built program where a process matters (SIGTERM).
// Pictures answered are compared byte for byte with what the command line writes.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "run_tool.h"
#include "service/service.h"

namespace fs = std::filesystem;

namespace {

const std::string media = std::string(QUELM_SHARED_DIR) + "/media/";
const std::string webcam = media + "photos/p13_person_webcam_head_shoulders.png";  // 400x300, a person
const std::string gravel = media + "photos/n01_texture_gravel_gray.png";           // no subject
const std::string huge = media + "edge/e12_huge_8000x6000.jpg";                    // 48 million pixels

// Reads the whole file as binary; a file that cannot be opened gives an empty string rather than
// an error.
std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stand-in for the job: holds each one until let go, then answers with a fixed picture.
class Gate {
 public:
  // Each call of the returned job counts itself in started_, wakes any waitForStarted, then blocks
  // until open() is called. The lambda holds this, so the Gate must outlive every job the service
  // runs. Once open, later jobs pass at once with the same 2x3 answer whose bytes are "picture".
  JobRunner runner() {
    return [this](const PictureJob&) -> Result<PictureDone> {
      std::unique_lock lock(mutex_);
      ++started_;
      // The count is raised and announced before this job waits, so a test blocked in
      // waitForStarted wakes while the job is still held.
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      return PictureDone{.bytes = "picture", .width = 2, .height = 3, .subject = {}};
    };
  }
  // Blocks until at least count jobs have entered; there is no timeout, so a job that never starts
  // hangs the test.
  void waitForStarted(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_ >= count; });
  }
  // The flag is never cleared: after this, every held job and every later job goes straight
  // through.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Jobs entered so far; never reset.
  int started_ = 0;
  bool open_ = false;
};

// A service listening on a free loopback port, with its access lines kept.
struct Running {
  // The log callback is replaced so access lines land in lines under the mutex, since the
  // service's threads call it. Port 0 lets the system pick a free port, read back from the bound
  // result. A failed listen is a test failure and leaves port 0. With ready false the service
  // listens but stays unready.
  explicit Running(ServiceSetup setup, bool ready = true) {
    setup.log = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
    service = std::make_unique<Service>(std::move(setup));
    auto bound = service->listen({"127.0.0.1", 0});
    if (!bound) ADD_FAILURE() << bound.failure().line;
    else port = bound->port;
    if (ready) service->ready();
  }
  // A fresh client per call; the 60 s read timeout leaves room for slow real jobs.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60);
    return c;
  }
  // Returns a copy taken under the lock, so a caller can sort it while service threads keep
  // appending.
  std::vector<std::string> log() {
    std::lock_guard lock(mutex);
    return lines;
  }

  // Guards lines between the service's threads and the test.
  std::mutex mutex;
  std::vector<std::string> lines;
  // Declared last: its threads write lines until it is gone.
  std::unique_ptr<Service> service;
  int port = 0;
};

// Only the default mode is set, which is why the tests add --mode person to every command line
// they compare with.
ServiceSetup personSetup() { return {.defaults = {.settings = {.mode = "person"}}}; }

// Everything a fresh connection receives after bytes are sent on it, until the service closes
// it (or seconds pass).
std::string exchanged(int port, const std::string& bytes, int seconds = 10) {
  // A raw socket lets the tests send malformed, oversized or back-to-back requests exactly as
  // written. An empty answer means the connection could not be made.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET, address.sin_port = htons(std::uint16_t(port)), address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return close(fd), "";
  for (std::size_t sent = 0; sent < bytes.size();) {
    // MSG_NOSIGNAL turns a connection the service already closed (a body refused unread) into a
    // failed send, which only stops the sending; the answer is still read below.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += std::size_t(n);
  }
  std::string answer;
  char chunk[65536];
  pollfd p{fd, POLLIN, 0};
  // Reads until the service closes the connection, recv fails, or nothing arrives for seconds; the
  // limit applies to each wait, not to the whole. Several answers on one connection arrive
  // concatenated.
  for (ssize_t n; poll(&p, 1, seconds * 1000) > 0 && (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, std::size_t(n));
  close(fd);
  return answer;
}

// Everything after the first blank line; with several answers concatenated, the later ones are
// included.
std::string bodyOf(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// The value on the metrics' line for name.
std::string gauge(const std::string& metrics, const std::string& name) {
  // Searching for the newline before the name and the space after it matches a whole metric name
  // at a line's start, so a longer name sharing the prefix is not taken. For "\nquelm_matte_ready
  // 1\n", start skips the newline, the name and the space, and "1" is returned.
  const auto at = metrics.find("\n" + name + " ");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 2;
  return metrics.substr(start, metrics.find('\n', start) - start);
}

// An access line with its milliseconds written "#".
std::string withoutTime(std::string line) {
  // For "GET /nowhere 404 34 bytes 12 ms", ms points at " ms", start walks back over "12", and the
  // result is "GET /nowhere 404 34 bytes # ms".
  const auto ms = line.rfind(" ms");
  auto start = ms;
  while (start > 0 && std::isdigit(std::uint8_t(line[start - 1]))) --start;
  return ms == std::string::npos ? line : line.replace(start, ms - start, "#");
}

// The line goes in unescaped, so this matches only lines without quotes or backslashes.
std::string errorJson(const std::string& line) { return "{\"error\":\"" + line + "\"}"; }

class ServiceTest : public ::testing::Test {
 protected:
  // Each test gets the folder freshFolder gives for "service"; TearDown removes it whole.
  void SetUp() override { dir = freshFolder("service"); }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  // What the command line writes for the picture and these options.
  std::string commandLines(const std::string& picture, const std::string& out, std::vector<std::string> options) {
    options.insert(options.begin(), {"--image", picture, "--out", path(out)});
    ToolRun run = runJobHere(options);
    EXPECT_EQ(run.status, 0) << run.err;
    return bytesOf(path(out));
  }
  fs::path dir;
};

// Each case sends the picture as the body or as a form, and its answer must equal what the command
// line writes with the same options. X-Image-Size is the requested size, or the picture's own
// 400x300 when none is given.
TEST_F(ServiceTest, AnswersTheCommandLinesBytes) {
  Running running(personSetup());
  httplib::Client client = running.client();
  const std::string picture = bytesOf(webcam);
  struct Case {
    std::string query;
    httplib::MultipartFormDataItems form;  // empty: the picture is the body
    std::vector<std::string> options;      // the command line's, besides --mode person
    std::string out, type, size;
  } cases[] = {
      {"size=200x150", {}, {"--size", "200x150"}, "a.png", "image/png", "200x150"},
      {"", {}, {}, "own.png", "image/png", "400x300"},
      {"size=160x120&format=webp&feather=3&erode=2", {}, {"--size", "160x120", "--feather", "3", "--erode", "2"},
       "b.webp", "image/webp", "160x120"},
      {"format=jpg&background=%23336699&decontaminate=off", {}, {"--background", "#336699", "--decontaminate", "off"},
       "c.jpg", "image/jpeg", "400x300"},
      {"mask-only=on&size=120x90", {}, {"--mask-only", "1", "--size", "120x90"}, "d.png", "image/png", "120x90"},
      // Options as form fields, a background picture as a part; the query's options count too.
      {"format=jpg",
       {{"image", picture, "webcam.png", "image/png"},
        {"background", bytesOf(gravel), "gravel.png", "image/png"},
        {"size", "200x150", "", ""},
        {"feather", "0.5", "", ""}},
       {"--background", gravel, "--size", "200x150", "--feather", "0.5"}, "e.jpg", "image/jpeg", "200x150"},
  };
  for (const Case& c : cases) {
    // The query is appended only when there is one, so the second case posts to the bare path.
    const std::string target = "/v1/cutout" + (c.query.empty() ? "" : "?" + c.query);
    auto res = c.form.empty() ? client.Post(target, picture, "image/png") : client.Post(target, c.form);
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->status, 200) << c.query << " " << res->body;
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--mode", "person"});
    // Compared with == inside EXPECT_TRUE, so a mismatch reports the query instead of printing
    // picture bytes.
    EXPECT_TRUE(res->body == commandLines(webcam, c.out, options)) << c.query;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
    EXPECT_EQ(res->get_header_value("X-Image-Size"), c.size);
    EXPECT_FALSE(res->get_header_value("X-Processing-Ms").empty());
  }

  // The subject's box is the one the job finds.
  auto res = client.Post("/v1/cutout?size=200x150", picture, "image/png");
  ASSERT_TRUE(res);
  // The job run directly with the same settings; the header must be its box as "x,y,width,height".
  auto done = runPicture({.picture = picture, .settings = {.width = 200, .height = 150, .mode = "person"}});
  ASSERT_TRUE(done);
  const SubjectBox& box = done->subject;
  EXPECT_EQ(res->get_header_value("X-Subject-Box"), std::to_string(box.x) + "," + std::to_string(box.y) + "," +
                                                        std::to_string(box.width) + "," + std::to_string(box.height));
}

// Server defaults of 100x75 and a red background apply when a request says nothing. The second
// case shows a request overriding them back to the picture's own size and no background.
TEST_F(ServiceTest, RequestsStartFromTheServersOptions) {
  ServiceSetup setup = personSetup();
  setup.defaults.settings.width = 100, setup.defaults.settings.height = 75;
  setup.defaults.settings.background = "#ff0000";
  Running running(std::move(setup));
  httplib::Client client = running.client();
  const std::string picture = bytesOf(webcam);
  struct Case {
    std::string query;
    std::vector<std::string> options;
    std::string out;
  } cases[] = {
      {"", {"--size", "100x75", "--background", "#ff0000"}, "defaults.png"},
      // 0x0 asks for the picture's own size, an empty background for none.
      {"size=0x0&background=", {}, "own.png"},
  };
  for (const Case& c : cases) {
    auto res = client.Post("/v1/cutout?" + c.query, picture, "image/png");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--mode", "person"});
    EXPECT_TRUE(res->body == commandLines(webcam, c.out, options)) << c.query;
  }

  // The server's background picture, which a request's colour replaces.
  ServiceSetup behind = personSetup();
  // The server holds the gravel picture's bytes, while the command line reads the same picture
  // from its path; both must give the same output.
  behind.defaults.backgroundPicture = std::make_shared<const std::string>(bytesOf(gravel));
  Running withPicture(std::move(behind));
  auto res = withPicture.client().Post("/v1/cutout?size=200x150", picture, "image/png");
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body == commandLines(webcam, "gravel.png", {"--size", "200x150", "--background", gravel, "--mode", "person"}));
  res = withPicture.client().Post("/v1/cutout?size=200x150&background=%2300ff00", picture, "image/png");
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body == commandLines(webcam, "green.png", {"--size", "200x150", "--background", "#00ff00", "--mode", "person"}));
}

// 8 << 20 is 8388608 bytes, the figure the 413 lines name; 8388609 and the chunk size 0x800001 are
// each one byte over it. 8000x6000 is 48 million pixels and 7000x7000 is 49 million, both above
// the 40 million limit.
TEST_F(ServiceTest, RefusalsAreOneJsonLineWithTheirStatus) {
  ServiceSetup setup = personSetup();
  setup.options.maxBytes = 8 << 20;
  Running running(std::move(setup));
  const std::string picture = bytesOf(webcam);
  // Connection: close makes the service end the connection after answering, which exchanged waits
  // for.
  auto post = [&](const std::string& target, const std::string& body, const std::string& headers = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Wraps the parts in the boundary b and adds the closing delimiter.
  auto form = [&](const std::string& parts) {
    return post("/v1/cutout", parts + "--b--\r\n", "Content-Type: multipart/form-data; boundary=b\r\n");
  };
  // Given a file name, the part gains a filename and an image/png type, making it a file part
  // rather than a field.
  auto part = [](const std::string& name, const std::string& value, const std::string& file = "") {
    return "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"" +
           (file.empty() ? "" : "; filename=\"" + file + "\"\r\nContent-Type: image/png") + "\r\n\r\n" + value + "\r\n";
  };
  struct Case {
    std::string request;
    int status;
    std::string line;
  } cases[] = {
      {post("/v1/cutout", "not a picture"), 400, "cannot read -"},
      {post("/v1/cutout", ""), 400, "cannot read -"},
      {post("/v1/cutout?size=12", picture), 400, "cannot read size=12 (WxH, whole numbers)"},
      {post("/v1/cutout?size=-4x3", picture), 400, "cannot read size=-4x3 (WxH, whole numbers)"},
      {post("/v1/cutout?feather=nan", picture), 400, "cannot read feather=nan (a number)"},
      {post("/v1/cutout?erode=1,5", picture), 400, "cannot read erode=1,5 (a number)"},
      {post("/v1/cutout?mode=cat", picture), 400, "cannot read mode=cat (person or subject)"},
      {post("/v1/cutout?decontaminate=maybe", picture), 400, "cannot read decontaminate=maybe (on or off)"},
      {post("/v1/cutout?format=gif", picture), 400, "cannot read format=gif (png, webp or jpg)"},
      {post("/v1/cutout?background=/etc/passwd", picture), 400,
       "cannot read background=/etc/passwd (#rrggbb, or a picture as the form's background part)"},
      {post("/v1/cutout?smooth=0.5", picture), 400,
       "unknown option smooth (size, feather, erode, mode, decontaminate, mask-only, background, format)"},
      {post("/v1/cutout?size=10x10&size=20x20", picture), 400, "size is given twice"},
      // The job's own line, as the command line gives it for standard output.
      {post("/v1/cutout?format=jpg", picture), 400,
       runPicture({.picture = picture, .format = imaging::FileFormat::jpeg}).failure().line},
      {form(part("size", "20x20")), 400, "the form has no image part"},
      {form(part("image", picture, "a.png") + part("image", picture, "b.png")), 400, "image is given twice"},
      {form(part("image", picture, "a.png") + part("background", "#00ff00") + part("background", picture, "b.png")), 400,
       "background is given twice"},
      {form(part("image", picture, "a.png") + part("background", "junk", "b.png")), 400, "cannot read the background"},
      {form("--b\r\nno headers"), 400, "cannot read the form"},
      {post("/v1/cutout", bytesOf(huge)), 413,
       "cannot read -: the size 8000x6000 is too large (at most 40 million pixels)"},
      {post("/v1/cutout?size=7000x7000", picture), 413,
       "cannot write -: the size 7000x7000 is too large (at most 40 million pixels)"},
      {"POST /v1/cutout HTTP/1.1\r\nHost: x\r\nContent-Length: 8388609\r\n\r\n", 413,
       "the request's body is larger than 8388608 bytes"},
      {"POST /v1/cutout HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800001\r\n" + std::string(0x800001, 'x') +
           "\r\n0\r\n\r\n",
       413, "the request's body is larger than 8388608 bytes"},
      {"POST /v1/cutout HTTP/1.1\r\nHost: x\r\n\r\n", 411, "the picture is the request's body: it needs a Content-Length"},
      {post("/v1/cutout", bytesOf(gravel)), 422, "no subject found in -"},
      {"GET /v2/cutout HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404, "no such path: /v2/cutout"},
      {post("/healthz", "x"), 405, "POST is not answered on /healthz (GET is)"},
      {"GET /v1/cutout HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405, "GET is not answered on /v1/cutout (POST is)"},
      {"BREW /v1/cutout HTTP/1.1\r\nHost: x\r\n\r\n", 400, "cannot read the request"},
      {"GET /" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, "the request's target is too long"},
  };
  // Each case goes on its own connection. Requests written without Connection: close, such as the
  // one whose 8388609-byte body is never sent, must still be closed by the service after its
  // refusal, or exchanged waits its full 10 s.
  for (const Case& c : cases) {
    const std::string answer = exchanged(running.port, c.request);
    // Only the first 300 bytes of a wrong answer are printed.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.line << "\n" << answer.substr(0, 300);
    EXPECT_EQ(bodyOf(answer), errorJson(c.line));
    EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos) << c.line;
  }
  // A 405 names the method the path takes.
  EXPECT_NE(exchanged(running.port, post("/healthz", "x")).find("Allow: GET\r\n"), std::string::npos);
  // None of these took the service down.
  EXPECT_EQ(running.client().Get("/healthz")->status, 200);
}

// A job that fails inside the service is a 500 with its line, and the service goes on.
TEST_F(ServiceTest, AFailedJobIsA500WithItsLine) {
  // The job always fails with the other kind, so the service's part alone is tested: a 500 whose
  // body carries the job's line.
  Running running({.run = [](const PictureJob&) -> Result<PictureDone> {
                     return Failure{Failure::Kind::other, "cannot write -: out of memory"};
                   }});
  auto res = running.client().Post("/v1/cutout", bytesOf(webcam), "image/png");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, errorJson("cannot write -: out of memory"));
}

// The gate opens before any request, so cut-outs pass at once without a real job. The cases show
// that the token must match exactly (shorter and longer are refused), that the Basic scheme is
// refused, and that the scheme word is accepted in lower case.
TEST_F(ServiceTest, ATokenGuardsAllButHealthReadinessAndThePage) {
  Gate gate;
  gate.open();
  Running running({.token = "s3cret", .run = gate.runner()});
  const std::string picture = bytesOf(webcam);
  struct Case {
    std::string method, target, authorization;
    int status;
  } cases[] = {
      {"GET", "/healthz", "", 200},
      {"GET", "/readyz", "", 200},
      {"GET", "/metrics", "", 401},
      {"GET", "/", "", 200},
      {"GET", "/metrics", "Bearer s3cret", 200},
      {"POST", "/v1/cutout", "", 401},
      {"POST", "/v1/cutout", "Bearer s3cre", 401},
      {"POST", "/v1/cutout", "Bearer s3cret2", 401},
      {"POST", "/v1/cutout", "Basic s3cret", 401},
      {"POST", "/v1/cutout", "Bearer s3cret", 200},
      {"POST", "/v1/cutout", "bearer s3cret", 200},
  };
  for (const Case& c : cases) {
    httplib::Headers headers;
    if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
    httplib::Client client = running.client();
    auto res = c.method == "GET" ? client.Get(c.target, headers) : client.Post(c.target, headers, picture, "image/png");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.target << " " << c.authorization;
    // Only refusals are checked for the fixed body and the WWW-Authenticate header.
    if (c.status != 401) continue;
    EXPECT_EQ(res->body, errorJson("a valid token is needed: Authorization: Bearer <token>"));
    EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer");
  }
}

// Beyond the queue a request is refused at once, while the ones it holds are in flight; the
// gauges show them.
TEST_F(ServiceTest, AFullQueueRefusesAtOnceWithRetryAfter) {
  Gate gate;
  // With one worker and a queue of 2, the first request holds the worker inside the gate and the
  // second waits: one job queued, two requests in flight.
  Running running({.options = {.queue = 2}, .workers = 1, .run = gate.runner()});
  const std::string picture = bytesOf(webcam);
  auto cutOut = [&] { return running.client().Post("/v1/cutout", picture, "image/png"); };
  auto first = std::async(std::launch::async, cutOut);
  gate.waitForStarted(1);
  auto second = std::async(std::launch::async, cutOut);
  auto gauges = [&] {
    const std::string metrics = running.client().Get("/metrics")->body;
    return gauge(metrics, "quelm_matte_queue_depth") + "," + gauge(metrics, "quelm_matte_requests_in_flight");
  };
  // The second request arrives on its own thread, so the gauges are polled for up to 500 times 10
  // ms, 5 s.
  for (int i = 0; i < 500 && gauges() != "1,2"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(gauges(), "1,2") << "jobs waiting, requests in flight";

  // A third request finds both slots taken and is refused without waiting.
  auto refused = cutOut();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, errorJson("the service is busy: 2 requests are in flight"));
  EXPECT_EQ(refused->get_header_value("Retry-After"), "1");
  gate.open();
  EXPECT_EQ(first.get()->status, 200);
  EXPECT_EQ(second.get()->status, 200);
  // The gate is still open, so this one passes once the first two have freed their slots.
  EXPECT_EQ(cutOut()->status, 200) << "the slots came back";
}

TEST_F(ServiceTest, ARequestPastItsTimeLimitIs503) {
  Gate gate;
  // After 0.25 s both requests are answered 503: the first while held inside the gate, the second
  // while still queued behind it.
  Running running({.options = {.queue = 2, .requestSeconds = 0.25}, .workers = 1, .run = gate.runner()});
  const std::string picture = bytesOf(webcam);
  auto cutOut = [&] { return running.client().Post("/v1/cutout", picture, "image/png"); };
  // The first is in the job when its time runs out, the second still waiting for a worker.
  auto first = std::async(std::launch::async, cutOut);
  gate.waitForStarted(1);
  auto second = std::async(std::launch::async, cutOut);
  for (auto* waiting : {&first, &second}) {
    auto res = waiting->get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body, errorJson("the request took longer than 0.25 s"));
  }
  // The abandoned job keeps its slot until it ends; then the queue is whole again.
  gate.open();
  // The in-flight gauge falls to 0 only after the gate opens and the abandoned job returns; it is
  // polled for up to 5 s before the new request.
  auto held = [&] { return gauge(running.client().Get("/metrics")->body, "quelm_matte_requests_in_flight"); };
  for (int i = 0; i < 500 && held() != "0"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cutOut()->status, 200);
}

// Until it is ready a service answers health but refuses cut-outs; once draining, readiness
// turns false and new cut-outs are refused while the one in flight finishes.
TEST_F(ServiceTest, ReadinessAndTheDrain) {
  Gate gate;
  // Built with ready false, the service listens and answers health but not cut-outs.
  Running running({.run = gate.runner()}, false);
  const std::string picture = bytesOf(webcam);
  auto get = [&](const std::string& target) { return running.client().Get(target); };
  auto cutOut = [&] { return running.client().Post("/v1/cutout", picture, "image/png"); };
  EXPECT_EQ(get("/healthz")->status, 200);
  EXPECT_EQ(get("/readyz")->body, errorJson("the service is starting"));
  EXPECT_EQ(cutOut()->body, errorJson("the service is starting"));

  running.service->ready();
  EXPECT_EQ(get("/readyz")->status, 200);
  auto inFlight = std::async(std::launch::async, cutOut);
  gate.waitForStarted(1);
  // Drained while one cut-out is held in the gate, so the drain has a request in flight to wait
  // for.
  running.service->drain();
  auto ready = get("/readyz");
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, errorJson("the service is shutting down"));
  auto refused = cutOut();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, errorJson("the service is shutting down"));
  EXPECT_EQ(refused->get_header_value("Retry-After"), "1");
  // drained returns false when a request is still in flight at the deadline, here 100 ms away.
  EXPECT_FALSE(running.service->drained(Clock::now() + std::chrono::milliseconds(100))) << "one is still in flight";

  gate.open();
  auto finished = inFlight.get();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->status, 200);
  EXPECT_EQ(finished->body, "picture");
  // Once the held job ends, the drain completes well inside 10 s, and after that a new connection
  // fails, so Get gives an empty result.
  EXPECT_TRUE(running.service->drained(Clock::now() + std::chrono::seconds(10)));
  EXPECT_FALSE(running.client().Get("/healthz")) << "no connection is taken after the drain";
}

// Two cut-outs of 200x150 and 120x90 give pixels_total 30000 + 10800 = 40800. The three posts to
// /v1/cutout, the 400 among them, make the histogram's count 3.
TEST_F(ServiceTest, MetricsCountWhatWasAnsweredAndEachRequestHasAnAccessLine) {
  Running running(personSetup());
  httplib::Client client = running.client();
  const std::string picture = bytesOf(webcam);
  auto large = client.Post("/v1/cutout?size=200x150", picture, "image/png");
  auto small = client.Post("/v1/cutout?size=120x90", picture, "image/png");
  ASSERT_TRUE(large && small);
  ASSERT_EQ(large->status, 200);
  ASSERT_EQ(small->status, 200);
  ASSERT_EQ(client.Post("/v1/cutout", "junk", "image/png")->status, 400);
  ASSERT_EQ(client.Get("/nowhere")->status, 404);
  // A request is counted and logged once its answer is sent, which its client may read first:
  // the lines of requests on different connections come in any order.
  for (int i = 0; i < 500 && running.log().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<std::string> lines = running.log();
  for (std::string& line : lines) line = withoutTime(line);
  std::ranges::sort(lines);
  // 34 and 25 are the byte lengths of errorJson("no such path: /nowhere") and errorJson("cannot
  // read -").
  std::vector<std::string> want{"GET /nowhere 404 34 bytes # ms", "POST /v1/cutout 400 25 bytes # ms"};
  for (const httplib::Result* res : {&large, &small})
    want.push_back("POST /v1/cutout 200 " + std::to_string((*res)->body.size()) + " bytes # ms");
  std::ranges::sort(want);
  EXPECT_EQ(lines, want);

  const std::string metrics = client.Get("/metrics")->body;
  for (const char* line : {"quelm_matte_requests_total{status=\"200\"} 2\n", "quelm_matte_requests_total{status=\"400\"} 1\n",
                           "quelm_matte_requests_total{status=\"404\"} 1\n", "quelm_matte_cutout_seconds_count 3\n",
                           "quelm_matte_cutout_seconds_bucket{le=\"+Inf\"} 3\n", "quelm_matte_pixels_total 40800\n",
                           "quelm_matte_queue_depth 0\n", "quelm_matte_requests_in_flight 0\n", "quelm_matte_ready 1\n",
                           "# TYPE quelm_matte_cutout_seconds histogram\n"})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
}

// A connection whose body was refused unread is closed after the answer, which its sender
// reads whole; requests sent back to back on one connection are each answered.
TEST_F(ServiceTest, ConnectionsCarryWhatWasSentAndNoMore) {
  // 1 << 20 is 1048576 bytes, far below the announced 50000000; only 300000 bytes are sent, and
  // the service answers without reading them.
  Running running({.options = {.maxBytes = 1 << 20}});
  const std::string refused =
      exchanged(running.port, "POST /v1/cutout HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n" + std::string(300000, 'x'));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413 ")) << refused;
  EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos);

  // Two requests in one send: the first leaves the connection open and the second asks for it to
  // close. The first answer's body must be followed directly by the second status line, showing no
  // bytes in between.
  const std::string both = exchanged(running.port,
                                     "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
                                     "GET /readyz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(both.find("{\"status\":\"alive\"}HTTP/1.1 200 OK\r\n"), std::string::npos) << both;
  EXPECT_TRUE(both.ends_with("{\"status\":\"ready\"}")) << both;
}

// The built program: on a non-loopback address without a token it says so; it serves; SIGTERM
// drains it: readiness false, new cut-outs refused, the one in flight answered, status 0.
TEST(ServeCommand, DrainsOnSigtermAndEndsWithStatus0) {
  int err[2];
  // The child's standard error goes to this pipe; closing the parent's write end lets read see the
  // end once the child exits.
  ASSERT_EQ(pipe(err), 0);
  const pid_t pid = startTool({"--serve", "0.0.0.0:0", "--mode", "person"}, err[1]);
  close(err[1]);
  std::string lines;
  // Appends what arrives until text is anywhere in all the lines read so far, 60 s pass with
  // nothing, or the pipe ends; it says whether the text was found.
  auto readUntil = [&](const std::string& text) {
    char chunk[4096];
    pollfd p{err[0], POLLIN, 0};
    for (ssize_t n; lines.find(text) == std::string::npos && poll(&p, 1, 60000) > 0 && (n = read(err[0], chunk, sizeof chunk)) > 0;)
      lines.append(chunk, std::size_t(n));
    return lines.find(text) != std::string::npos;
  };
  ASSERT_TRUE(readUntil("listening on http://0.0.0.0:")) << lines;
  EXPECT_TRUE(lines.starts_with("warning: serving on 0.0.0.0:")) << lines;
  EXPECT_NE(lines.find("without a token: anyone who can reach it can use it\n"), std::string::npos) << lines;
  ASSERT_TRUE(readUntil("\n"));
  const int port = std::stoi(lines.substr(lines.find("0.0.0.0:", lines.find("listening")) + 8));
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60);

  // A large output keeps the request in flight for a while.
  const std::string picture = bytesOf(webcam);
  // Its own client on its own thread, so the main client stays free for metrics and the probes
  // after SIGTERM. 3000x2250 is 6.75 million pixels, within the limit.
  auto inFlight = std::async(std::launch::async, [&] {
    httplib::Client own("127.0.0.1", port);
    own.set_read_timeout(60);
    return own.Post("/v1/cutout?size=3000x2250", picture, "image/png");
  });
  // Waits up to 1000 times 5 ms for the cut-out to be in flight, going on regardless so the test
  // still ends.
  for (int i = 0; i < 1000; ++i) {
    auto metrics = client.Get("/metrics");
    if (metrics && gauge(metrics->body, "quelm_matte_requests_in_flight") == "1") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGTERM);
  // Probing only after this line means the drain has begun when readiness and the refusal are
  // checked.
  ASSERT_TRUE(readUntil("stopping: finishing the requests in flight\n")) << lines;
  auto ready = client.Get("/readyz");
  auto refused = client.Post("/v1/cutout", picture, "image/png");
  ASSERT_TRUE(ready && refused) << "the service still answers while a request is in flight";
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(refused->status, 503);
  auto finished = inFlight.get();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->status, 200);
  EXPECT_EQ(finished->get_header_value("X-Image-Size"), "3000x2250");
  int status = 0;
  // Reaps the child, then reads what remains so the last line can be checked.
  waitpid(pid, &status, 0);
  readUntil("stopped\n");
  close(err[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << lines;
  EXPECT_TRUE(lines.ends_with("stopped\n")) << lines;
}

TEST(ServeCommand, RefusesToStartWithOneLine) {
  const fs::path dir = freshFolder("serve");
  // The file holds only a newline.
  std::ofstream(dir / "empty-token").put('\n');
  // A service holding a port, so the tool's attempt to bind it fails with Address already in use.
  Running taken({});
  const std::string busyPort = std::to_string(taken.port);
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  } cases[] = {
      {{"--serve", "localhost:http"}, "cannot serve on localhost:http: give HOST:PORT, :PORT or PORT"},
      {{"--serve", "127.0.0.1:70000"}, "cannot serve on 127.0.0.1:70000: give HOST:PORT, :PORT or PORT"},
      {{"--serve", "127.0.0.1:" + busyPort}, "cannot serve on 127.0.0.1:" + busyPort + ": Address already in use"},
      {{"--serve", ":0", "--token-file", (dir / "missing").string()}, "cannot read " + (dir / "missing").string()},
      {{"--serve", ":0", "--token-file", (dir / "empty-token").string()},
       "the token file " + (dir / "empty-token").string() + " holds no token"},
      {{"--serve", ":0", "--background", (dir / "sky.png").string()}, "cannot read " + (dir / "sky.png").string()},
  };
  // Each refusal must be status 1 with exactly its one line on standard error.
  for (const Case& c : cases) {
    ToolRun run = runJobHere(c.arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.line + "\n");
  }
  fs::remove_all(dir);
}

}  // namespace
