/*
 * Performs HTTP requests with libcurl, either blocking in perform or on an Agent's own thread.
 * Both ways share one path: prepare sets up an easy handle, the callbacks fill the Transfer while
 * data arrives, and finish turns it and curl's code into a Result. Agent::start puts a job in a
 * queue guarded by the mutex and wakes the thread, which alone drives the multi handle's transfers
 * and runs their handlers. Destroying the agent stops the loop, and jobs still unfinished are
 * answered as cancelled.
 */
#include "http_client/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

namespace vxr::app::http_client {
namespace {

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// curl_global_init has to come before other use of libcurl, and agents and perform may start on
// several threads at once, so call_once lets one caller do it while the others wait.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request on its easy handle, from the options to the result.
struct Transfer {
  const Request* request = nullptr;
  std::unique_ptr<curl_slist, SlistFree> headers;  // outlives the handle that uses it
  // Declared after `headers` so that it is destroyed first: the handle keeps a bare pointer to the
  // list.
  std::unique_ptr<CURL, EasyFree> easy;
  Response response;
  bool too_large = false;
  std::optional<Error> write_error;
  char errbuf[CURL_ERROR_SIZE] = {};
};

Error error(Error::Kind kind, std::string text) {
  Error e{kind, text, text};
  return e;
}

// write may take only part of the data or be interrupted by a signal, so it goes on from where the
// last call stopped until everything is written.
bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const Request& req = *t->request;
  const size_t len = size * count;
  curl_off_t announced = -1;
  curl_easy_getinfo(t->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  // Checked before the chunk is stored, so no more than max_body bytes are ever kept. With a limit
  // of 100 and 90 received, a chunk of 10 passes and one of 11 ends the transfer. A max_body of 0
  // means no limit.
  if (req.max_body != 0 &&
      ((req.refuse_announced && announced > 0 && static_cast<uint64_t>(announced) > req.max_body) ||
       t->response.received + len > req.max_body)) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (req.body_fd >= 0) {
    if (!write_all(req.body_fd, data, len)) {
      t->write_error = error(Error::Kind::Write, std::strerror(errno));
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->response.body.append(data, len);
  }
  t->response.received += len;
  if (req.on_chunk) {
    std::optional<uint64_t> total;
    // A negative length means the server announced none, so the handler gets no total.
    if (announced >= 0) total = static_cast<uint64_t>(announced);
    req.on_chunk(len, total);
  }
  return len;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto& headers = t->response.headers;
  std::string_view line(data, size * count);
  // Each response (an interim one, a redirect) starts its own list.
  if (line.starts_with("HTTP/")) headers.clear();
  // Splits at the first colon only, so a value such as a URL keeps its own. Status lines like
  // "HTTP/1.1 200 OK" and the closing blank line have no colon and are skipped.
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers.emplace_back(std::move(name), std::string(value));
  }
  return size * count;
}

// Sets up the transfer's easy handle; the error when it cannot be made.
std::optional<Error> prepare(Transfer& t) {
  init_once();
  const Request& req = *t.request;
  t.easy.reset(curl_easy_init());
  if (!t.easy) return error(Error::Kind::Unavailable, "no libcurl handle");
  for (const auto& [name, value] : req.headers) {
    // The append returns the head of the list, normally the same pointer that `headers` already
    // owns. It is therefore released before the reset, which would otherwise free the list still
    // in use. On failure the old list stays owned and is freed with the transfer.
    curl_slist* next = curl_slist_append(t.headers.get(), fmt::format("{}: {}", name, value).c_str());
    if (next == nullptr) return error(Error::Kind::NoMemory, "out of memory");
    (void)t.headers.release();
    t.headers.reset(next);
  }
  CURL* c = t.easy.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // GET stays curl's own request, so a followed 303 stays a GET.
  if (req.method != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // A custom method name alone would leave curl waiting for a body that a HEAD response does not
  // have.
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Compared without regard to case, as a scheme may be written HTTPS. A request that starts on
  // https may then not be redirected to plain http.
  const bool secure = req.url.size() >= 8 && strncasecmp(req.url.c_str(), "https://", 8) == 0;
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  if (!req.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(req.ca_pem.data()), req.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.max_redirects > 0 ? 1L : 0L);
  if (req.max_redirects > 0) curl_easy_setopt(c, CURLOPT_MAXREDIRS, req.max_redirects);
  // Keeps curl from using signals for its timeouts, which is not workable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.errbuf);
  if (t.headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.headers.get());
  if (!req.body.empty() || req.send_body) {
    // curl does not copy the body, so the request must stay alive and unchanged until the transfer
    // ends. The explicit size allows zero bytes inside it.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (req.connect_timeout)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout->count()));
  if (req.total_timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout->count()));
  // Lets curl itself refuse a response whose announced length is over the limit; on_body still
  // counts what arrives when no length was announced.
  if (req.max_body != 0 && req.refuse_announced)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  // The handle now holds the address of `t`, and of its error buffer, so a Transfer must not move
  // after this.
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (req.keep_headers) {
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  }
  return std::nullopt;
}

Result finish(Transfer& t, CURLcode rc) {
  // The order matters: when on_body stops a transfer, curl reports only a general write error, so
  // the recorded reasons are looked at before the code.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) return std::unexpected(error(Error::Kind::TooLarge, "response too large"));
  if (t.write_error) return std::unexpected(*t.write_error);
  if (rc != CURLE_OK) {
    // Carries curl's fixed text for the code and, where curl filled the buffer, its more detailed
    // message.
    Error e{Error::Kind::Transfer, curl_easy_strerror(rc), t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(rc)};
    return std::unexpected(std::move(e));
  }
  curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &t.response.status);
  char* type = nullptr;
  if (curl_easy_getinfo(t.easy.get(), CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
    t.response.content_type = type;
  return std::move(t.response);
}

}  // namespace

Result perform(const Request& request) {
  Transfer t;
  t.request = &request;
  if (auto failed = prepare(t)) return std::unexpected(std::move(*failed));
  const CURLcode rc = curl_easy_perform(t.easy.get());
  return finish(t, rc);
}

// A request the agent runs: the request it owns and its transfer.
struct Job {
  // Declared before `transfer` so that it outlives the handle, which points into the request's
  // body.
  Request request;
  Agent::Done done;
  Transfer transfer;
};

struct Agent::Impl {
  // Declared first, so it is destroyed after the jobs whose handles were added to it.
  std::unique_ptr<CURLM, MultiFree> multi;
  std::mutex mutex;
  std::vector<std::unique_ptr<Job>> queued;  // under `mutex`
  bool stopping = false;                     // under `mutex`
  // Keyed by easy handle, because that is what curl's completion messages carry.
  std::map<CURL*, std::unique_ptr<Job>> running;  // the agent's thread only
  std::thread thread;

  // Static, so that start can also answer a job that never got into the queue.
  static void deliver(Job& job, Result result) {
    try {
      job.done(std::move(result));
    } catch (...) {
      // A handler must not throw; the agent's thread carries on regardless.
    }
  }

  // Takes the job over: it either ends up in `running` or is answered here with an error. The job
  // stays on the heap throughout, so the addresses prepare gave to curl remain valid.
  void add(std::unique_ptr<Job> job) {
    job->transfer.request = &job->request;
    if (auto failed = prepare(job->transfer)) {
      deliver(*job, std::unexpected(std::move(*failed)));
      return;
    }
    CURL* easy = job->transfer.easy.get();
    if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
      deliver(*job, std::unexpected(error(Error::Kind::NoMemory, "out of memory")));
      return;
    }
    running.emplace(easy, std::move(job));
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = running.find(msg->easy_handle);
      if (it == running.end()) continue;
      std::unique_ptr<Job> job = std::move(it->second);
      running.erase(it);
      // Copied out first, because the message no longer exists once the handle is removed.
      const CURLcode rc = msg->data.result;
      curl_multi_remove_handle(multi.get(), job->transfer.easy.get());
      deliver(*job, finish(job->transfer, rc));
    }
  }

  void loop() {
    for (;;) {
      std::vector<std::unique_ptr<Job>> fresh;
      {
        std::lock_guard lock(mutex);
        // Read under the same mutex that start uses. Once it is true no job can join the queue, so
        // the swap after the loop takes the last ones.
        if (stopping) break;
        fresh.swap(queued);
      }
      // Runs without the mutex, so a handler called from here or from collect may start another
      // request without a deadlock.
      for (auto& job : fresh) add(std::move(job));
      int active = 0;
      curl_multi_perform(multi.get(), &active);
      collect();
      // Sleeps until a socket is ready, a wakeup comes or a second has passed. A wakeup sent
      // before the call is remembered and makes it return at once, so a job queued in between does
      // not wait.
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    std::vector<std::unique_ptr<Job>> left;
    {
      std::lock_guard lock(mutex);
      left.swap(queued);
    }
    // Handles leave the multi handle before their jobs are destroyed; the jobs then join the
    // queued ones for the same cancelled answer.
    for (auto& [easy, job] : running) {
      curl_multi_remove_handle(multi.get(), easy);
      left.push_back(std::move(job));
    }
    running.clear();
    for (auto& job : left) deliver(*job, std::unexpected(error(Error::Kind::Transfer, "request cancelled")));
  }
};

Agent::Agent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<Agent>, std::string> Agent::create() {
  init_once();
  auto impl = std::make_unique<Impl>();
  impl->multi.reset(curl_multi_init());
  if (!impl->multi) return std::unexpected(std::string("no libcurl multi handle"));
  Impl* raw = impl.get();
  try {
    // The thread uses the bare pointer, which stays valid when the unique_ptr is moved into the
    // Agent.
    impl->thread = std::thread([raw] { raw->loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("no thread for HTTP: {}", e.what()));
  }
  return std::unique_ptr<Agent>(new Agent(std::move(impl)));
}

// Blocks until the thread has answered the remaining jobs. It must not run from a handler on that
// thread, which cannot join itself.
Agent::~Agent() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi.get());
  impl_->thread.join();
}

void Agent::start(Request request, Done done) {
  auto job = std::make_unique<Job>();
  job->request = std::move(request);
  job->done = std::move(done);
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->stopping) {
      impl_->queued.push_back(std::move(job));
      job = nullptr;
    }
  }
  // The job is still held here only if the agent was stopping; it is then answered on the caller's
  // thread, outside the lock.
  if (job) {
    Impl::deliver(*job, std::unexpected(error(Error::Kind::Transfer, "request cancelled")));
    return;
  }
  curl_multi_wakeup(impl_->multi.get());
}

}  // namespace vxr::app::http_client
