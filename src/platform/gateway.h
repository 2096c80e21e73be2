// The platform's API gateway: TLS credentials from the platform's certificate files, the one
// gRPC connection (a unix socket with TLS, or a plaintext TCP target when
// QVXAPP_API_GATEWAY_ADDRESS is set), and the package-manager client on it.
//
// The gateway record is made once at start (initQvxApi) and only read afterwards; its channel
// and client are safe for concurrent calls.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "base/error.h"
#include "package_manager.grpc.pb.h"

namespace wex {

// Where the platform puts the gateway's certificate files and socket.
struct GatewayPaths {
  std::filesystem::path CAPath;       // authority that signs the gateway's certificate
  std::filesystem::path APPCertPath;  // this application's client certificate
  std::filesystem::path APPKeyPath;   // its private key
  std::string RuntimeSocketPath;      // gRPC target "unix:///.../qvx-apis.socket"
};

// The locations below a platform root: "run/certs/box.crt", "run/certs/app.crt",
// "run/certs/app.key" and "unix://<root>/run/sys/qvx-apis.socket" (the root made absolute).
GatewayPaths gatewayPaths(const std::filesystem::path& platformRoot);

// The record of the one connection. Only PkgManager is ever called; the platform's other
// services have no client here because nothing calls them.
struct APIGateway {
  std::shared_ptr<grpc::Channel> conn;
  std::shared_ptr<grpc::ChannelCredentials> cred;  // kept after the dial, not used again
  std::unique_ptr<cloud::tessaro::apis::sys::PackageManager::Stub> PkgManager;

  // Drops the clients and the connection. Never fails.
  Status Close();
};

using Deadline = std::chrono::system_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// TLS credentials presenting the client certificate and key and trusting only the
// certificates in `caPath` (not the system's roots).
// Errors: the file errors ("open <path>: <reason>"), "tls: failed to find any PEM data in
// certificate input", "tls: failed to find any PEM data in key input", "tls: private key does
// not match public key", "no certificate found in CA file <path>".
Result<std::shared_ptr<grpc::ChannelCredentials>> BuildClientCredOption(
    const std::filesystem::path& caPath, const std::filesystem::path& keyPath,
    const std::filesystem::path& certPath);

// Connects to QVXAPP_API_GATEWAY_ADDRESS in plaintext when it is set and non-empty, else to
// `socketTarget` with `cred`; blocks until the connection is ready. Error when `deadline` passes
// first: "context deadline exceeded".
Result<std::shared_ptr<grpc::Channel>> dialConn(Deadline deadline,
                                                std::shared_ptr<grpc::ChannelCredentials> cred,
                                                const std::string& socketTarget);

// Builds the credentials (always, also when the plaintext override is set), dials and creates
// the client.
Result<std::unique_ptr<APIGateway>> NewAPIGateway(Deadline deadline, const GatewayPaths& paths);

// initQvxApi with explicit paths (initQvxApi() uses the platform root setting).
void initQvxApi(const GatewayPaths& paths);

// The process's gateway, nullptr before initQvxApi.
APIGateway* qvxApi();
// Replaces the process's gateway; for tests (the previous one is destroyed).
void setQvxApi(std::unique_ptr<APIGateway> gateway);

// "rpc error: code = <code name> desc = <message>", the code named as in gRPC's own list
// ("Unavailable", "InvalidArgument", ...), of the kind grpcErrorKind gives.
Error grpcError(const grpc::Status& status);

// NOT_FOUND NotFound, INVALID_ARGUMENT Invalid, CANCELLED Cancelled, UNAVAILABLE and
// DEADLINE_EXCEEDED Unavailable, every other code Other.
ErrorKind grpcErrorKind(grpc::StatusCode code);

// True when `uid` can travel as gRPC metadata: printable ASCII (0x20-0x7E) only.
bool validUserID(std::string_view uid);

}  // namespace wex
