/*
 * Connects the process to the platform's gRPC gateway and keeps that connection in one
 * process-wide atomic pointer. At start, initQvxApi derives the file locations, loads and checks
 * the TLS files, dials, creates the client and publishes the finished record through setQvxApi;
 * callers then fetch it with qvxApi, which gives null until that has happened. A failure on the
 * way ends the process after its temporary directories are removed. The remaining helpers turn
 * gRPC statuses into the program's errors and check user ids before they are sent as metadata.
 */
#include "platform/gateway.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/files.h"
#include "base/log.h"
#include "base/session.h"
#include "base/temp_dir.h"
#include "platform/platform.h"
#include "platform/platform_settings.h"

namespace wex {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The BIO reads straight from `data` without copying, so the text behind it must outlive the BIO.
BioPtr memoryBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), &BIO_free);
}

// BIO_get_mem_data only lends a pointer into the BIO's own buffer; the copy lets the text outlive
// the BIO.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// Every "CERTIFICATE" PEM block of `pem` that parses, in order; other blocks are skipped.
std::vector<X509Ptr> parseCertificates(std::string_view pem) {
  std::vector<X509Ptr> certs;
  BioPtr in = memoryBio(pem);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Running out of PEM blocks also shows as a failed read, so this is the normal way out;
    // nothing behind the first failed read is looked at.
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      // d2i_X509 advances the pointer it is given. The copy keeps `data` at the start of the
      // allocation for OPENSSL_free.
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr) certs.emplace_back(cert, &X509_free);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return certs;
}

// Writes back only what parsed, in the same order, so a leaf certificate that came first stays
// first.
std::string certificatesPem(const std::vector<X509Ptr>& certs) {
  BioPtr out(BIO_new(BIO_s_mem()), &BIO_free);
  for (const auto& c : certs) PEM_write_bio_X509(out.get(), c.get());
  return bioText(out.get());
}

// Owns the record it points to, though as a raw pointer: setQvxApi releases the new one into it
// and deletes the old.
std::atomic<APIGateway*> gatewayInstance{nullptr};

}  // namespace

GatewayPaths gatewayPaths(const std::filesystem::path& platformRoot) {
  std::filesystem::path root = std::filesystem::absolute(platformRoot).lexically_normal();
  std::string rootText = root.string();
  while (rootText.size() > 1 && rootText.back() == '/') rootText.pop_back();
  root = rootText;
  GatewayPaths p;
  p.CAPath = root / "run/certs/box.crt";
  p.APPCertPath = root / "run/certs/app.crt";
  p.APPKeyPath = root / "run/certs/app.key";
  p.RuntimeSocketPath = "unix://" + (root / "run/sys/qvx-apis.socket").string();
  return p;
}

// Drops this record's references only; `cred` stays held until the record is destroyed. A second
// call finds both pointers empty and does nothing.
Status APIGateway::Close() {
  PkgManager.reset();
  conn.reset();
  return {};
}

Result<std::shared_ptr<grpc::ChannelCredentials>> BuildClientCredOption(
    const std::filesystem::path& caPath, const std::filesystem::path& keyPath,
    const std::filesystem::path& certPath) {
  // The client key pair.
  auto certPem = readFile(certPath);
  if (!certPem) return fail(certPem.error());
  auto keyPem = readFile(keyPath);
  if (!keyPem) return fail(keyPem.error());
  std::vector<X509Ptr> chain = parseCertificates(*certPem);
  // Also reached when the file holds PEM blocks but no certificate that parses.
  if (chain.empty()) return fail("tls: failed to find any PEM data in certificate input");
  BioPtr keyIn = memoryBio(*keyPem);
  KeyPtr key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return fail("tls: failed to find any PEM data in key input");
  // Only the first certificate is matched against the key, so the file must list the client's own
  // certificate before any intermediates.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    return fail("tls: private key does not match public key");
  }
  BioPtr keyOut(BIO_new(BIO_s_mem()), &BIO_free);
  // Written without a cipher, because gRPC takes the key as plain PEM text.
  PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);

  // The pool of trusted authorities: only what the CA file holds.
  auto caPem = readFile(caPath);
  if (!caPem) return fail(caPem.error());
  std::vector<X509Ptr> roots = parseCertificates(*caPem);
  // An empty pem_root_certs would make gRPC fall back to its default roots, so an empty pool has
  // to be an error here.
  if (roots.empty()) return fail("no certificate found in CA file " + caPath.string());

  grpc::SslCredentialsOptions options;
  options.pem_root_certs = certificatesPem(roots);
  options.pem_private_key = bioText(keyOut.get());
  options.pem_cert_chain = certificatesPem(chain);
  return grpc::SslCredentials(options);
}

Result<std::shared_ptr<grpc::Channel>> dialConn(Deadline deadline,
                                                std::shared_ptr<grpc::ChannelCredentials> cred,
                                                const std::string& socketTarget) {
  const char* overrideTarget = std::getenv("QVXAPP_API_GATEWAY_ADDRESS");
  // The catalogue of a user with thousands of applications and their icons passes the library's
  // default ceiling of 4 MiB: answers of any size are taken.
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  std::shared_ptr<grpc::Channel> channel;
  // A variable that is set but empty counts as unset. With the override, `cred` goes unused.
  if (overrideTarget != nullptr && *overrideTarget != '\0') {
    channel = grpc::CreateCustomChannel(overrideTarget, grpc::InsecureChannelCredentials(), args);
  } else {
    channel = grpc::CreateCustomChannel(socketTarget, std::move(cred), args);
  }
  // Channels connect lazily; this call starts the attempt and waits for it. With kNoDeadline it
  // keeps waiting while the gateway is not up yet.
  if (!channel->WaitForConnected(deadline)) {
    return fail(ErrorKind::Unavailable, "context deadline exceeded");
  }
  return channel;
}

// Credentials come first, so a bad certificate file is reported without waiting on the socket.
Result<std::unique_ptr<APIGateway>> NewAPIGateway(Deadline deadline, const GatewayPaths& paths) {
  auto cred = BuildClientCredOption(paths.CAPath, paths.APPKeyPath, paths.APPCertPath);
  if (!cred) return fail(cred.error());
  auto conn = dialConn(deadline, *cred, paths.RuntimeSocketPath);
  if (!conn) return fail(conn.error());
  auto gateway = std::make_unique<APIGateway>();
  gateway->conn = *conn;
  gateway->cred = *cred;
  gateway->PkgManager = cloud::tessaro::apis::sys::PackageManager::NewStub(gateway->conn);
  return gateway;
}

void initQvxApi(const GatewayPaths& paths) {
  auto gateway = NewAPIGateway(kNoDeadline, paths);
  if (!gateway) {
    logLine("Initial Qvx Api failed: " + gateway.error().message());
    // std::exit does not unwind the stack, so destructors of local objects cannot be relied on for
    // the cleanup, and it is done by hand.
    removeAllTempDirs();
    if (!sessionBaseDir().empty()) removeAllQuietly(sessionBaseDir());
    std::exit(1);
  }
  setQvxApi(std::move(*gateway));
}

void initQvxApi() { initQvxApi(gatewayPaths(platformSettings().PlatformRoot)); }

// The acquire load pairs with the exchange in setQvxApi: whoever sees the pointer also sees the
// record fully built.
APIGateway* qvxApi() { return gatewayInstance.load(std::memory_order_acquire); }

// The old record is deleted at once, so no thread may still be using a pointer it got from qvxApi.
// A null `gateway` leaves the process without one.
void setQvxApi(std::unique_ptr<APIGateway> gateway) {
  APIGateway* old = gatewayInstance.exchange(gateway.release(), std::memory_order_acq_rel);
  delete old;
}

ErrorKind grpcErrorKind(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::NOT_FOUND: return ErrorKind::NotFound;
    case grpc::StatusCode::INVALID_ARGUMENT: return ErrorKind::Invalid;
    case grpc::StatusCode::CANCELLED: return ErrorKind::Cancelled;
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED: return ErrorKind::Unavailable;
    default: return ErrorKind::Other;
  }
}

Error grpcError(const grpc::Status& status) {
  // Indexed by the numeric status code, so the order must stay: 5 gives "NotFound", 14
  // "Unavailable". A code outside the table, such as 17, is printed as "Code(17)".
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  int code = static_cast<int>(status.error_code());
  std::string name = code >= 0 && code < static_cast<int>(std::size(kNames))
                         ? std::string(kNames[code])
                         : "Code(" + std::to_string(code) + ")";
  return Error(grpcErrorKind(status.error_code()),
               "rpc error: code = " + name + " desc = " + status.error_message());
}

// Works byte by byte: a tab (0x09), DEL (0x7F) or any byte of a multi-byte UTF-8 character fails
// it. The empty string passes.
bool validUserID(std::string_view uid) {
  for (unsigned char c : uid) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace wex
