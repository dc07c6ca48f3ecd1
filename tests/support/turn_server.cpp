/*
 * Runs one turnserver process for a test and makes the credentials its clients log in with. start
 * creates a temporary folder, a random secret and a configuration file, forks the server and polls
 * until its port accepts TCP. The folder and the process id are stored in the object as soon as
 * they exist, so an early error return lets the destructor clean up what was made so far.
 * credentials signs with the same secret that the configuration gives the server, so the two share
 * no other state.
 */
#include "turn_server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace vxr::test {
namespace {

constexpr const char* kRealm = "vxr.test";
constexpr const char* kProgram = "/usr/bin/turnserver";

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// Connects and hangs up at once. TCP works as the readiness test even with Options::udp off, since
// the configuration then drops only UDP.
bool accepts_tcp(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The log goes to standard output because start points the child's output at turnserver.log, which
// is where log() reads it.
std::string config_text(const TurnServer::Options& o, const std::filesystem::path& dir,
                        const std::string& secret) {
  std::ostringstream c;
  c << "listening-ip=127.0.0.1\n"
    << "relay-ip=127.0.0.1\n"
    << "listening-port=" << o.port << "\n"
    << "min-port=" << o.min_relay_port << "\n"
    << "max-port=" << o.max_relay_port << "\n"
    << "realm=" << kRealm << "\n"
    // long-term credentials made from the shared secret (coturn warns when
    // lt-cred-mech is named beside it: the two would mix user lists in)
    << "use-auth-secret\n"
    << "static-auth-secret=" << secret << "\n"
    << "fingerprint\n"
    // every peer of these tests is on loopback, which coturn refuses by default
    << "allow-loopback-peers\n"
    << "no-multicast-peers\n"
    << "no-tls\n"
    << "no-dtls\n"
    << "no-cli\n"
    << (o.udp ? "" : "no-udp\n")
    << "userdb=" << (dir / "turndb").string() << "\n"
    << "pidfile=" << (dir / "turnserver.pid").string() << "\n"
    << "log-file=stdout\n"
    << "simple-log\n";
  return c.str();
}

}  // namespace

std::expected<std::unique_ptr<TurnServer>, std::string> TurnServer::start(Options options,
                                                                            std::chrono::milliseconds timeout) {
  if (access(kProgram, X_OK) != 0) return std::unexpected(std::string(kProgram) + " missing (Debian package coturn)");
  std::unique_ptr<TurnServer> s(new TurnServer());
  s->options_ = options;
  // mkdtemp replaces the six X in place, so the path must be a writable string.
  std::string templ = (std::filesystem::temp_directory_path() / "vxr-turn-XXXXXX").string();
  if (!mkdtemp(templ.data())) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  s->dir_ = templ;
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) return std::unexpected("RAND_bytes failed");
  // 24 random bytes become 48 hex digits, which need no quoting in the configuration file.
  s->secret_ = hex(raw, sizeof raw);

  const std::string conf = (s->dir_ / "turnserver.conf").string();
  {
    // the secret is in here: readable by this user only
    const int fd = open(conf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("cannot write " + conf);
    const std::string text = config_text(options, s->dir_, s->secret_);
    // A short write counts as a failure too, or the server would start with half a configuration.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written) return std::unexpected("cannot write " + conf);
  }
  const std::string log_path = (s->dir_ / "turnserver.log").string();
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int null_fd = open("/dev/null", O_RDONLY);
  if (log_fd < 0 || null_fd < 0) return std::unexpected("cannot open " + log_path);

  // The argument array is built before fork: in a child of a process with several threads,
  // allocating memory could block on a lock that another thread held. argv points into args, which
  // must not change from here on.
  std::vector<std::string> args = {kProgram, "-c", conf};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // ends with the test, even when the test dies first
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come. The child then has
    // another parent, which this comparison notices.
    if (getppid() != parent) _exit(127);
    dup2(null_fd, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    // Closes the descriptors inherited from the test, so the server does not keep its sockets or
    // files open.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and the output buffers copied from the test. The parent sees
    // the child's end in the polling loop below.
    _exit(127);
  }
  close(log_fd);
  close(null_fd);
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  s->pid_ = pid;

  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!accepts_tcp(options.port)) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The child has been reaped and its id may be reused, so the destructor must not signal it.
      s->pid_ = -1;
      return std::unexpected("turnserver ended at start-up:\n" + s->log());
    }
    if (std::chrono::steady_clock::now() > until) return std::unexpected("turnserver does not listen:\n" + s->log());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return s;
}

// Polls up to 100 times, 20 ms apart, which gives the server about two seconds to end before
// SIGKILL.
TurnServer::~TurnServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20'000);
    // If the loop already reaped the child, this call returns -1 rather than 0 and the kill is
    // skipped.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (!dir_.empty()) {
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string TurnServer::url(const std::string& transport) const {
  return "turn:127.0.0.1:" + std::to_string(options_.port) + "?transport=" + transport;
}

nlohmann::json TurnServer::credentials(const std::vector<std::string>& urls, std::chrono::seconds ttl) const {
  // The user name starts with the expiry in Unix seconds: at 1700000000 with a ttl of 3600 it is
  // "1700003600:vxr-test".
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch() + ttl)
                          .count();
  const std::string user = std::to_string(expiry) + ":vxr-test";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  HMAC(EVP_sha1(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac, &mac_len);
  // SHA-1 gives 20 bytes, so the length is 4 * ((20 + 2) / 3) = 28 characters. EVP_EncodeBlock
  // also writes a closing NUL, which lands on the string's own terminator.
  std::string password(4 * ((mac_len + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(password.data()), mac, static_cast<int>(mac_len));
  return {{"urls", urls}, {"username", user}, {"credential", password}, {"ttl", ttl.count()}};
}

std::string TurnServer::log() const {
  std::ifstream in(dir_ / "turnserver.log");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace vxr::test
