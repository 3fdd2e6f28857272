#include "platform/curl_transport.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/curl_transport_internal.h"
#include "platform/log.h"
#include "platform/openssl_ptr.h"
#include "platform/per_loop.h"

namespace mvs::platform {
namespace {

// `atExit` is registered after libcurl has initialised OpenSSL, and with it OpenSSL's own exit
// cleanup, so it runs before that cleanup.
pid_t registrar = 0;  // the process that registered the exit handler

void globalInit(void (*atExit)()) {
  static std::once_flag once;
  std::call_once(once, [atExit] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    registrar = ::getpid();
    std::atexit(atExit);
  });
}

// The process a transport was made in. A child forked without exec inherits the transports but
// not their workers, and may have been forked while one of their locks was held: there it
// touches none of them, as it exits or lets one go.
bool madeInThisProcess(pid_t maker) { return ::getpid() == maker; }

// Every transport that may still have a worker, for the exit handler. Never freed: transports
// kept in statics go after it.
struct LiveTransports {
  std::mutex mutex;
  std::set<CurlTransport*> transports;
};

LiveTransports& liveTransports() {
  static auto* live = new LiveTransports;
  return *live;
}

CURLM* multiOf(void* p) { return static_cast<CURLM*>(p); }

std::mutex& stepHookMutex() {
  static auto* m = new std::mutex;
  return *m;
}
NetworkStepHook& stepHook() {
  static auto* hook = new NetworkStepHook;
  return *hook;
}
// The hook as it is now; empty when none is set.
NetworkStepHook currentStepHook() {
  std::lock_guard<std::mutex> lock(stepHookMutex());
  return stepHook();
}

HttpOutcome outcomeOf(CURLcode code, long osErrno) {
  switch (code) {
    case CURLE_OK: return HttpOutcome::Completed;
    case CURLE_OPERATION_TIMEDOUT: return HttpOutcome::TimedOut;
    case CURLE_COULDNT_CONNECT:
      return osErrno == ENETUNREACH || osErrno == ENETDOWN ? HttpOutcome::Offline : HttpOutcome::NoConnection;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpOutcome::NoConnection;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return HttpOutcome::TlsFailure;
    default: return HttpOutcome::Failed;
  }
}

// The port of a socket's own end, or of its peer's; -1 when it has none.
int portOf(int fd, bool peer) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  auto* sa = reinterpret_cast<sockaddr*>(&a);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return -1;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
  return -1;
}

// Which version of a file or folder is there; a rewrite, a replacement or (for a folder) an
// entry added or removed changes it.
struct FileVersion {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};

  static FileVersion of(const std::string& path) {
    FileVersion v;
    struct stat st{};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return v;
    v.present = true;
    v.device = st.st_dev;
    v.inode = st.st_ino;
    v.size = st.st_size;
    v.modified = st.st_mtim;
    v.changed = st.st_ctim;
    return v;
  }
  bool operator==(const FileVersion& o) const {
    return present == o.present && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

using X509StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;

}  // namespace

const char* networkStepName(NetworkStep step) {
  switch (step) {
    case NetworkStep::Connect: return "Connect";
    case NetworkStep::Send: return "Send";
    case NetworkStep::Sent: return "Sent";
    case NetworkStep::Answer: return "Answer";
  }
  return "";
}

void setNetworkStepHookForTesting(NetworkStepHook hook) {
  std::lock_guard<std::mutex> lock(stepHookMutex());
  stepHook() = std::move(hook);
}

// The certificates every new connection verifies its peer against: the CA file given, else the
// system bundle and the folder of hashed certificates beside it that libcurl uses by default.
// libcurl reads them into a fresh store for each new connection whenever a folder is set, as
// distributions build it, and parsing a whole system bundle costs far more than the handshake;
// so they are read here once, into one store every connection shares, and again only when the
// bundle or the folder has changed. The system's are read once for the process: every
// transport that trusts them shares their store. The folder is searched as libcurl searches it,
// a certificate at a time when a chain needs one.
struct CurlTransport::Trust {
  Trust(std::string file, std::string folder) : file(std::move(file)), folder(std::move(folder)) {}

  const std::string file, folder;
  std::mutex mutex;  // the transports that share it use it on their own threads
  X509StorePtr store;
  FileVersion fileVersion, folderVersion;

  // The system's, shared and kept for the process, so its bundle is parsed once however many
  // transports come and go; null when libcurl names neither a bundle nor a folder, and its own
  // defaults then stay as they are.
  static std::shared_ptr<Trust> system() {
    static const auto* shared = [] {
      std::string file, folder;
      if (CURL* probe = curl_easy_init()) {
        char* f = nullptr;
        char* d = nullptr;
        curl_easy_getinfo(probe, CURLINFO_CAINFO, &f);
        curl_easy_getinfo(probe, CURLINFO_CAPATH, &d);
        file = f ? f : "";
        folder = d ? d : "";
        curl_easy_cleanup(probe);
      }
      return new std::shared_ptr<Trust>(file.empty() && folder.empty() ? nullptr
                                                                       : std::make_shared<Trust>(file, folder));
    }();
    return *shared;
  }

  // Gives a new connection's TLS context the current store; false, with the path that could
  // not be read in `unreadable`, when the CA file or folder cannot be read, which fails the
  // connection as libcurl's own loading would.
  bool applyTo(SSL_CTX* context, std::string& unreadable) {
    const FileVersion f = FileVersion::of(file), d = FileVersion::of(folder);
    std::lock_guard<std::mutex> lock(mutex);
    if (!store || !(f == fileVersion && d == folderVersion)) {
      store.reset();
      X509StorePtr fresh(X509_STORE_new());
      if (!fresh || (!file.empty() && !X509_STORE_load_file(fresh.get(), file.c_str()))) {
        unreadable = file.empty() ? folder : file;
      } else if (!folder.empty() && !X509_STORE_load_path(fresh.get(), folder.c_str())) {
        unreadable = folder;
      }
      if (!unreadable.empty()) {
        logWarn("platform", "the trusted certificates could not be read from " + unreadable);
        return false;
      }
      // libcurl's own settings for a store it fills.
      X509_STORE_set_flags(fresh.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
      store = std::move(fresh);
      fileVersion = f;
      folderVersion = d;
    }
    SSL_CTX_set1_cert_store(context, store.get());
    return true;
  }
};

struct CurlTransport::Transfer {
  CurlTransport* owner = nullptr;
  RequestId id = 0;
  HttpRequest request;
  Completion done;
  CURL* easy = nullptr;
  curl_mime* mime = nullptr;
  curl_slist* headers = nullptr;
  HttpResult result;
  char error[CURL_ERROR_SIZE] = {};
  size_t bodySent = 0;
  bool replyTooLong = false;
  bool staleConnection = false;  // refused the kept connection it was given
  // Its request was let go onto a connection: from here on the service may have read it, whatever
  // happens to that connection or to any other.
  bool handed = false;
  bool onOwnConnection = false;  // sent again, on a connection of its own
  std::string untrustable;  // why its connection had no certificates to trust
  NetworkStepHook steps;    // the test seam's hook when the transfer started
  bool sentNoted = false;

  void step(NetworkStep s) const {
    if (steps) steps(s, request.url);
  }

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (mime) curl_mime_free(mime);
    if (headers) curl_slist_free_all(headers);
  }

  static size_t onRead(char* buffer, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = std::min(size * count, t->request.body.size() - t->bodySent);
    std::memcpy(buffer, t->request.body.data() + t->bodySent, n);
    t->bodySent += n;
    return n;
  }

  // libcurl rewinds the body to send the request again when a kept connection dies before any
  // answer; the service may already have acted on it, so once a byte has left, refuse.
  static int onSeek(void* self, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(self);
    return offset == 0 && origin == SEEK_SET && t->bodySent == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
  }

  // Past the request's bound the transfer is ended: answering less than was given aborts it.
  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t n = size * count;
    if (n > t->request.maxReplyBytes - t->result.body.size()) {
      t->replyTooLong = true;
      return 0;
    }
    t->result.body.insert(t->result.body.end(), data, data + n);
    return n;
  }

  // Each socket libcurl opens for this transfer, so the transport can tell its own connections
  // from kept ones. A request already handed to a connection gets no other: libcurl opens one to
  // send it again when a kept connection dies before any answer, and the service may have acted
  // on it already.
  static int onSocket(void* self, curl_socket_t fd, curlsocktype) {
    auto* t = static_cast<Transfer*>(self);
    if (t->handed) return CURL_SOCKOPT_ERROR;
    t->step(NetworkStep::Connect);
    t->owner->sockets_[fd] = t->id;
    return CURL_SOCKOPT_OK;
  }

  // Runs as libcurl sets up a new connection's TLS context, before it would load anything.
  static CURLcode onTlsContext(CURL*, void* context, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string unreadable;
    if (t->owner->trust_->applyTo(static_cast<SSL_CTX*>(context), unreadable)) return CURLE_OK;
    t->untrustable = "the trusted certificates could not be read from " + unreadable;
    return CURLE_SSL_CACERT_BADFILE;
  }

  static int onSocketClosed(void* transport, curl_socket_t fd) {
    static_cast<CurlTransport*>(transport)->sockets_.erase(fd);
    return ::close(fd);
  }

  // Runs once libcurl has chosen the connection and before a byte of the request is written on
  // it. libcurl counts a kept connection with bytes waiting as alive, and would read those
  // bytes as this request's reply.
  static int onConnectionChosen(void* self, char*, char*, int peerPort, int localPort) {
    auto* t = static_cast<Transfer*>(self);
    if (t->owner->connectionHoldsUnread(*t, localPort, peerPort)) {
      t->staleConnection = true;
      return CURL_PREREQFUNC_ABORT;
    }
    t->step(NetworkStep::Send);
    t->handed = true;
    return CURL_PREREQFUNC_OK;
  }

  // Only with the test seam's hook: tells when the whole request has left.
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t upTotal, curl_off_t upNow) {
    auto* t = static_cast<Transfer*>(self);
    if (!t->sentNoted && upTotal > 0 && upNow >= upTotal) {
      t->sentNoted = true;
      t->step(NetworkStep::Sent);
    }
    return 0;
  }

  // Header lines arrive one at a time; a new status line (after an interim 1xx answer) starts
  // the header list afresh.
  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      t->result.headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
      t->result.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    return size * count;
  }
};

CurlTransport::CurlTransport(MainLoop& loop) : CurlTransport(loop, Options{}) {}

CurlTransport::CurlTransport(MainLoop& loop, Options options)
    : link_(loop.link()), options_(std::move(options)), maker_(::getpid()) {
  globalInit(&CurlTransport::shutdownAllAtExit);
  multi_ = curl_multi_init();
  // One kept connection serves a sequence of exchanges; more idle ones would each hold a worker
  // of a server that gives every connection its own thread.
  curl_multi_setopt(multiOf(multi_), CURLMOPT_MAXCONNECTS, 1L);
  // TLS sessions are remembered across connections so a new one resumes instead of repeating
  // the certificate exchange; only the worker thread touches the share, so it needs no lock
  // callbacks.
  share_ = curl_share_init();
  if (share_) curl_share_setopt(static_cast<CURLSH*>(share_), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  trust_ = options_.caFile.empty() ? Trust::system() : std::make_shared<Trust>(options_.caFile, "");
  worker_ = std::thread([this] { run(); });
  std::lock_guard<std::mutex> lock(liveTransports().mutex);
  liveTransports().transports.insert(this);
}

CurlTransport::~CurlTransport() {
  if (!madeInThisProcess(maker_)) {
    // The worker is the parent's; its handles and locks stay as the fork left them.
    worker_.detach();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(liveTransports().mutex);
    liveTransports().transports.erase(this);
  }
  shutdown(true);
}

void CurlTransport::shutdown(bool deliver) {
  std::lock_guard<std::mutex> once(shutdownMutex_);
  if (!multi_) return;
  if (!deliver) deliver_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    curl_multi_wakeup(multiOf(multi_));
  }
  worker_.join();
  curl_multi_cleanup(multiOf(multi_));
  multi_ = nullptr;
  if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
  share_ = nullptr;
  trust_.reset();
}

void CurlTransport::shutdownAllAtExit() {
  // A child inherits the registration with the transports, not their workers.
  if (!madeInThisProcess(registrar)) return;
  std::lock_guard<std::mutex> lock(liveTransports().mutex);
  for (CurlTransport* t : liveTransports().transports) t->shutdown(false);
}

CurlTransport* CurlTransport::defaultFor(const LoopRef& loop) {
  // Transports of loops that have gone wait here for the stopper, a thread of its own that lives
  // for the process: a stop joins a worker that may be ending transfers, which must not hold up
  // the caller (a loop's thread as a rule).
  struct Stopper {
    std::mutex mutex;
    std::deque<CurlTransport*> toStop;
    std::condition_variable added;
    bool started = false;
  };
  static auto* stopper = new Stopper;
  using Defaults = PerLoop<CurlTransport>;
  static auto* defaults = new Defaults(Defaults::Gone::Kept, [](CurlTransport& gone) {
    std::lock_guard<std::mutex> lock(stopper->mutex);
    stopper->toStop.push_back(&gone);
    if (!std::exchange(stopper->started, true)) {
      std::thread([] {
        std::unique_lock<std::mutex> held(stopper->mutex);
        for (;;) {
          stopper->added.wait(held, [] { return !stopper->toStop.empty(); });
          CurlTransport* t = stopper->toStop.front();
          stopper->toStop.pop_front();
          held.unlock();
          t->shutdown(true);
          held.lock();
        }
      }).detach();
    }
    stopper->added.notify_one();
  });
  return defaults->get(loop.link(), [&loop] { return std::make_unique<CurlTransport>(*loop); });
}

HttpTransport::RequestId CurlTransport::send(HttpRequest request, Completion done) {
  auto t = std::make_unique<Transfer>();
  t->owner = this;
  t->id = nextId_++;
  t->request = std::move(request);
  t->done = std::move(done);
  RequestId id = t->id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stop_) {
      incoming_.push_back(std::move(t));
      curl_multi_wakeup(multiOf(multi_));
      return id;
    }
  }
  finish(std::move(t), CURLE_OK, true);  // stopped: its loop has gone, or the process is ending
  return id;
}

void CurlTransport::cancel(RequestId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop_) return;
  cancels_.insert(id);
  curl_multi_wakeup(multiOf(multi_));
}

void CurlTransport::start(std::unique_ptr<Transfer> t) {
  const HttpRequest& r = t->request;
  CURL* e = t->easy = curl_easy_init();
  if (!e) {
    finish(std::move(t), CURLE_OUT_OF_MEMORY, false);
    return;
  }
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A transfer let go during its name lookup leaves libcurl's lookup thread to end on its own:
  // libcurl would otherwise wait for it, and a lookup that never gets an answer holds up this
  // thread, the transport's other requests and whoever stops the transport for as long as the
  // system resolver keeps trying.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  // Only a body read through onRead can refuse libcurl's re-send on a dead kept connection, so
  // other requests (forms, bodiless ones) get a fresh connection, closed afterwards. A new
  // connection resumes the last TLS session instead of a full handshake.
  const bool reuse = options_.reuseIdleLimit.count() > 0 && r.form.empty() && !r.body.empty() && r.method != "GET";
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Transfer::onSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, t.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::onSocketClosed);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::onConnectionChosen);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  t->steps = currentStepHook();
  if (t->steps) {
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }
  if (reuse) {
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.reuseIdleLimit.count()));
  } else {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (share_) curl_easy_setopt(e, CURLOPT_SHARE, static_cast<CURLSH*>(share_));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Our own floor: some systems' OpenSSL configuration still allows TLS 1.0.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (trust_ && curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onTlsContext) == CURLE_OK) {
    // The shared store stands in for the files, so libcurl loads and caches none of its own.
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  } else if (!options_.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options_.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);  // trust that file alone
  }
  auto timeout = options_.timeoutOverride.value_or(r.timeout);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout.count())));

  for (const auto& [name, value] : r.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->headers = curl_slist_append(t->headers, line.c_str());
  }
  t->headers = curl_slist_append(t->headers, "Expect:");  // no 100-continue round trip
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  if (!r.form.empty()) {
    t->mime = curl_mime_init(e);
    for (const FormPart& p : r.form) {
      curl_mimepart* part = curl_mime_addpart(t->mime);
      curl_mime_name(part, p.name.c_str());
      if (!p.filePath.empty()) {
        curl_mime_filedata(part, p.filePath.c_str());
      } else {
        curl_mime_data(part, reinterpret_cast<const char*>(p.data.data()), p.data.size());
      }
      // Set after the data: curl_mime_filedata names the part after the file.
      curl_mime_filename(part, p.fileName.empty() ? nullptr : p.fileName.c_str());
      if (!p.contentType.empty()) curl_mime_type(part, p.contentType.c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, t->mime);
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    if (reuse) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.empty() ? "" : reinterpret_cast<const char*>(r.body.data()));
    }
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());

  if (curl_multi_add_handle(multiOf(multi_), e) != CURLM_OK) {
    finish(std::move(t), CURLE_FAILED_INIT, false);
    return;
  }
  RequestId id = t->id;
  active_.emplace(id, std::move(t));
}

bool CurlTransport::connectionHoldsUnread(const Transfer& t, int localPort, int peerPort) const {
  if (t.onOwnConnection) return false;
  for (const auto& [fd, opener] : sockets_) {
    if (portOf(fd, false) != localPort || portOf(fd, true) != peerPort) continue;
    if (opener == t.id) return false;  // made for this transfer just now
    curl_tlssessioninfo* tls = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_TLS_SSL_PTR, &tls);
    if (tls && tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals) {
      SSL* ssl = static_cast<SSL*>(tls->internals);
      if (SSL_pending(ssl) > 0 || SSL_has_pending(ssl)) return true;
    }
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;  // bytes, an end of stream or an error: not clean
  }
  return true;  // not a socket of ours: nothing proves it clean
}

void CurlTransport::sendOnOwnConnection(std::unique_ptr<Transfer> t) {
  curl_multi_remove_handle(multiOf(multi_), t->easy);
  logDebug("platform", "request " + std::to_string(t->id) +
                           ": the kept connection held unread bytes; sent on a new connection");
  t->staleConnection = false;
  t->onOwnConnection = true;
  t->error[0] = '\0';
  t->result = HttpResult{};
  curl_easy_setopt(t->easy, CURLOPT_FRESH_CONNECT, 1L);
  if (t->bodySent != 0 || curl_multi_add_handle(multiOf(multi_), t->easy) != CURLM_OK) {
    finish(std::move(t), CURLE_FAILED_INIT, false);
    return;
  }
  RequestId id = t->id;
  active_.emplace(id, std::move(t));
}

void CurlTransport::finish(std::unique_ptr<Transfer> t, int curlCode, bool cancelled) {
  HttpResult result = std::move(t->result);
  if (cancelled) {
    result.outcome = HttpOutcome::Cancelled;
  } else {
    long osErrno = 0;
    if (t->easy) curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &osErrno);
    result.outcome = outcomeOf(static_cast<CURLcode>(curlCode), osErrno);
    // The outcomes that say the request never left hold only while nothing of it did.
    const bool unsent = result.outcome == HttpOutcome::Offline || result.outcome == HttpOutcome::NoConnection ||
                        result.outcome == HttpOutcome::TlsFailure;
    if (unsent && t->handed) result.outcome = HttpOutcome::Failed;
    if (t->replyTooLong) {
      result.outcome = HttpOutcome::Failed;
      result.body.clear();
      result.detail = "reply body longer than " + std::to_string(t->request.maxReplyBytes) + " bytes";
    } else if (result.outcome == HttpOutcome::Completed) {
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &result.status);
      t->step(NetworkStep::Answer);
    } else {
      result.detail = !t->untrustable.empty() ? t->untrustable
                      : t->error[0]           ? t->error
                                              : curl_easy_strerror(static_cast<CURLcode>(curlCode));
    }
  }
  if (result.outcome != HttpOutcome::Completed) {
    result.status = 0;
    logDebug("platform", "request " + std::to_string(t->id) + " " + httpOutcomeName(result.outcome) +
                             (result.detail.empty() ? "" : ": " + result.detail));
  }
  Completion done = std::move(t->done);
  if (t->easy) curl_multi_remove_handle(multiOf(multi_), t->easy);
  if (result.outcome == HttpOutcome::Completed && t->request.readReply) t->request.readReply(result);
  t.reset();
  if (!deliver_) return;
  link_->post([done = std::move(done), result = std::move(result)]() mutable {
    if (done) done(std::move(result));
  });
}

void CurlTransport::run() {
  CURLM* multi = multiOf(multi_);
  for (;;) {
    std::deque<std::unique_ptr<Transfer>> incoming;
    std::set<RequestId> cancels;
    bool stop;
    // Nothing can be delivered once the loop has gone: the transport ends with it.
    const bool loopGone = !link_->alive();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (loopGone) stop_ = true;
      incoming.swap(incoming_);
      cancels.swap(cancels_);
      stop = stop_;
    }
    for (auto& t : incoming) {
      if (stop || cancels.count(t->id)) {
        finish(std::move(t), CURLE_OK, true);
      } else {
        start(std::move(t));
      }
    }
    for (RequestId id : cancels) {
      auto it = active_.find(id);
      if (it == active_.end()) continue;
      auto t = std::move(it->second);
      active_.erase(it);
      finish(std::move(t), CURLE_OK, true);
    }
    if (stop) {
      for (auto& [id, t] : active_) finish(std::move(t), CURLE_OK, true);
      active_.clear();
      return;
    }

    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      CURLcode code = msg->data.result;  // read before the handle goes away
      auto it = active_.find(raw->id);
      if (it == active_.end()) continue;
      auto t = std::move(it->second);
      active_.erase(it);
      if (code == CURLE_ABORTED_BY_CALLBACK && t->staleConnection) {
        sendOnOwnConnection(std::move(t));  // nothing of it has left yet
      } else {
        finish(std::move(t), code, false);
      }
    }
    // Wakes early for new requests, cancels and curl's own timers (the time-outs among them).
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace mvs::platform
