/*
 * Stores, reads and deletes named secrets in the system keychain through QtKeychain, without
 * blocking. The `secret_` calls check the name, build the service and account pair, and pass it to
 * `get`, `set` or `del`, each of which makes a job and leaves it to `run`. The result comes
 * through the callback once the job finishes, which needs a running Qt event loop; a refused name
 * is answered before the call returns.
 */
#include "keychain/keychain.h"

#include <qt6keychain/keychain.h>

#include <QObject>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vxr::app::keychain {

namespace {

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Falls back to the numeric code, so a failure never reaches the caller with an empty text.
std::string message_of(const QKeychain::Job* job) {
  auto text = job->errorString().toStdString();
  return text.empty() ? std::string("keychain error ") + std::to_string(job->error()) : text;
}

// Starts `job` and hands it to `finish` once it ends. The job deletes
// itself afterwards; nothing of it outlives the callback.
template <class Job, class Finish>
void run(Job* job, const Entry& e, Finish finish) {
  job->setAutoDelete(true);
  job->setInsecureFallback(false);  // never a plain file in place of the keychain
  job->setKey(QString::fromStdString(e.account));
  // Connected before `start`, so the end of the job cannot be missed. The signal passes the base
  // type, and since only this job is connected, the cast gives back the type it was made with.
  QObject::connect(job, &QKeychain::Job::finished, job,
                   [finish = std::move(finish)](QKeychain::Job* j) { finish(static_cast<Job*>(j)); });
  job->start();
}

}  // namespace

// A polynomial hash that wraps modulo 2^64: "a" gives 97, and "ab" gives 97 * 1099511628211 + 98.
// Reading the bytes as unsigned keeps those above 127 from being negative. The result is part of
// the service name, so changing the formula would make entries already stored unreachable.
std::uint64_t data_dir_hash(std::string_view bytes) {
  std::uint64_t h = 0;
  for (unsigned char b : bytes) h = h * 1099511628211ULL + b;
  return h;
}

std::string service_for(const std::optional<std::string>& vxr_data_dir) {
  if (!vxr_data_dir) return std::string(kService);
  // Sixteen digits and the terminator. The zero padding keeps the length fixed: a hash of 97
  // becomes "0000000000000061".
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(data_dir_hash(*vxr_data_dir)));
  return std::string(kService) + ".test-" + hex;
}

std::expected<Entry, std::string> entry(std::string_view name) {
  if (!valid_name(name)) return std::unexpected("err.unknown");
  const char* dir = std::getenv("VXR_DATA_DIR");
  return Entry{service_for(dir ? std::optional<std::string>(dir) : std::nullopt), std::string(name)};
}

void get(const Entry& e, GetDone done) {
  auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(e.service));
  run(job, e, [done = std::move(done)](QKeychain::ReadPasswordJob* j) {
    // An entry that does not exist is a success without a value, so callers can tell it from a
    // keychain that failed.
    if (j->error() == QKeychain::EntryNotFound) return done(std::optional<std::string>());
    if (j->error() != QKeychain::NoError) return done(std::unexpected(message_of(j)));
    done(std::optional<std::string>(j->textData().toStdString()));
  });
}

void set(const Entry& e, const std::string& value, Done done) {
  auto* job = new QKeychain::WritePasswordJob(QString::fromStdString(e.service));
  job->setTextData(QString::fromStdString(value));
  run(job, e, [done = std::move(done)](QKeychain::WritePasswordJob* j) {
    if (j->error() != QKeychain::NoError) return done(std::unexpected(message_of(j)));
    done({});
  });
}

void del(const Entry& e, Done done) {
  auto* job = new QKeychain::DeletePasswordJob(QString::fromStdString(e.service));
  run(job, e, [done = std::move(done)](QKeychain::DeletePasswordJob* j) {
    // Deleting what is not there counts as done, so a delete can be repeated.
    if (j->error() != QKeychain::NoError && j->error() != QKeychain::EntryNotFound) {
      return done(std::unexpected(message_of(j)));
    }
    done({});
  });
}

void secret_get(std::string_view name, GetDone done) {
  auto e = entry(name);
  if (!e) return done(std::unexpected(e.error()));
  get(*e, std::move(done));
}

void secret_set(std::string_view name, const std::string& value, Done done) {
  auto e = entry(name);
  if (!e) return done(std::unexpected(e.error()));
  set(*e, value, std::move(done));
}

void secret_del(std::string_view name, Done done) {
  auto e = entry(name);
  if (!e) return done(std::unexpected(e.error()));
  del(*e, std::move(done));
}

}  // namespace vxr::app::keychain
