#include "desktop/import/subscription_download.h"

#include <curl/curl.h>

#include <algorithm>
#include <fmt/format.h>
#include <memory>

#include "common/sync/named_thread.h"
#include "desktop/import/content_disposition.h"
#include "desktop/import/subscription_content.h"
#include "desktop/import/subscription_usage.h"
#include "desktop/import/url_split.h"

namespace tarvel::imports {

namespace {

using settings::AppError;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBodyInterrupted = "订阅内容传输中断。请重新下载。";

std::unexpected<AppError> refused(std::string_view text) { return std::unexpected(AppError::refused(std::string(text))); }

bool timed_out(const HttpOutcome& outcome) {
  return outcome.stalled || outcome.curl_code == CURLE_OPERATION_TIMEDOUT || outcome.curl_code == CURLE_AGAIN;
}

bool is_tls_failure(int code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view request_failure_message(const HttpOutcome& outcome) {
  if (timed_out(outcome)) return kRequestTimedOut;
  int code = outcome.curl_code;
  bool proxy_syntax = outcome.error_text.starts_with("Unsupported proxy");
  if (proxy_syntax && (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT)) {
    return "下载订阅时使用的代理地址格式无效。请检查代理设置。";
  }
  // Only the proxy answers a CONNECT, and some proxies refuse wrong credentials with 401.
  if (outcome.connect_code == 407 || outcome.connect_code == 401) return "下载订阅时代理认证失败。请检查代理凭据。";
  if ((outcome.connect_code != 0 && (outcome.connect_code < 200 || outcome.connect_code >= 300)) ||
      code == CURLE_PROXY) {
    return "代理未能建立订阅连接。请检查代理设置。";
  }
  // An answer older than HTTP/1.0 has no status line at all.
  if (code == CURLE_WEIRD_SERVER_REPLY ||
      (code == CURLE_UNSUPPORTED_PROTOCOL && outcome.error_text.starts_with("Received HTTP/0.9"))) {
    return "订阅服务器返回了无效的 HTTP 响应。";
  }
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) return "订阅地址格式无效。请重新复制完整链接。";
  if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
    return "订阅请求的域名解析失败。请检查 DNS 和网络设置。";
  }
  if (code == CURLE_TOO_MANY_REDIRECTS) return "订阅地址重定向次数过多。请检查订阅链接。";
  if (is_tls_failure(code)) return "订阅服务器的 TLS 握手失败。请检查证书和网络连接。";
  if (code == CURLE_COULDNT_CONNECT) return "无法建立订阅连接。请检查网络和代理设置。";
  return "读取订阅响应失败。请检查网络连接后重试。";
}

std::string_view body_failure_message(const HttpOutcome& outcome) {
  return timed_out(outcome) ? kDownloadTimedOut : kBodyInterrupted;
}

void fetch_subscription_body(HttpGet request, Clock::time_point deadline, sync::Sender<DownloadMessage> out) {
  std::optional<AppError> failure;
  DownloadDone done;
  done.usage = json::Object{};
  std::size_t allowance = kSubscriptionBodyLimit + 1;
  bool complete = false;
  HttpTransfer transfer;
  transfer.read_size = kSubscriptionReadSize;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  transfer.overall_ms = std::max<long>(0, static_cast<long>(left));
  transfer.on_head = [&](const HttpHead& head) {
    if (head.status >= 400) {
      failure = AppError::refused(fmt::format("订阅服务器返回 HTTP {}。请检查链接或订阅状态。", head.status));
      return false;
    }
    done.usage = parse_subscription_userinfo(head.first("subscription-userinfo"));
    done.file_name = content_disposition_file_name(head.first("content-disposition"));
    if (!out.send_waiting(std::monostate{})) {
      failure = AppError::refused(std::string(kDownloadTimedOut));
      return false;
    }
    return true;
  };
  transfer.on_body = [&](std::string_view piece) {
    std::size_t take = std::min(piece.size(), allowance);
    done.body.append(piece.data(), take);
    allowance -= take;
    // One byte past the limit is enough to refuse the body; the rest is never read.
    if (allowance == 0) {
      complete = true;
      return false;
    }
    if (!out.send_waiting(std::monostate{})) {
      failure = AppError::refused(std::string(kDownloadTimedOut));
      return false;
    }
    return true;
  };
  HttpOutcome outcome = send_http_get(request, transfer);
  DownloadMessage final_message;
  if (failure) {
    final_message = std::move(*failure);
  } else if (complete || (!outcome.stopped && outcome.curl_code == CURLE_OK)) {
    final_message = std::move(done);
  } else if (!outcome.head_done) {
    final_message = AppError::refused(std::string(request_failure_message(outcome)));
  } else {
    final_message = AppError::refused(std::string(body_failure_message(outcome)));
  }
  // A caller that has gone no longer wants it.
  out.send_waiting(std::move(final_message));
}

std::expected<SubscriptionDownload, AppError> download_subscription(std::string_view url) {
  return download_subscription(url, fetch_subscription_body);
}

std::expected<SubscriptionDownload, AppError> download_subscription(std::string_view url, const DownloadWorker& worker) {
  if (auto checked = validate_subscription_url(url); !checked) return refused(checked.error());
  auto request = subscription_request(url);
  if (!request) return refused(kProxyUnusable);
  Clock::time_point deadline = Clock::now() + kDownloadDeadline;
  auto [sender, receiver] = sync::make_one_message_channel<DownloadMessage>();
  // The thread is never joined; what it uses it owns.
  struct WorkerState {
    DownloadWorker worker;
    HttpGet request;
    Clock::time_point deadline;
    sync::Sender<DownloadMessage> out;
  };
  auto state = std::make_shared<WorkerState>(WorkerState{worker, std::move(*request), deadline, std::move(sender)});
  bool started = sync::spawn_detached_named("tarvel-sub-fetch", [state]() mutable {
    auto owned = std::move(state);
    owned->worker(std::move(owned->request), owned->deadline, std::move(owned->out));
  });
  if (!started) return refused(kDownloadInterrupted);

  Clock::duration limit = kDownloadDeadline;
  DownloadDone done;
  for (;;) {
    Clock::time_point now = Clock::now();
    if (now >= deadline) return refused(kDownloadTimedOut);
    Clock::duration left = deadline - now;
    std::optional<DownloadMessage> message;
    auto status = receiver.receive_until(now + std::min(left, limit), message);
    if (status == sync::ReceiveStatus::TimedOut) return refused(kDownloadTimedOut);
    if (status == sync::ReceiveStatus::Disconnected) return refused(kDownloadInterrupted);
    limit = kDownloadMessageWait;
    if (std::holds_alternative<std::monostate>(*message)) continue;
    if (auto* error = std::get_if<AppError>(&*message)) return std::unexpected(std::move(*error));
    done = std::move(std::get<DownloadDone>(*message));
    break;
  }
  receiver.close();
  if (done.body.size() > kSubscriptionBodyLimit) return refused(kSubscriptionTooLarge);
  auto parsed = parse_subscription_content(done.body);
  if (!parsed) return refused(parsed.error());
  std::vector<std::string> names;
  for (const auto& member : parsed->nodes) names.push_back(member.key);
  SubscriptionDownload download;
  download.usage = mark_no_expiry(std::move(done.usage), names);
  download.parsed = std::move(*parsed);
  download.meta = json::Object{{"name", json::Value(std::move(done.file_name))}};
  return download;
}

json::Value subscription_download_value(SubscriptionDownload download) {
  json::Value name = json::Value(std::string());
  if (const json::Value* given = download.meta.get("name")) name = *given;
  return json::Object{{"nodes", std::move(download.parsed.nodes)},
                      {"usage", std::move(download.usage)},
                      {"provider_info", json::Object{{"name", std::move(name)}}},
                      {"skipped", json::Value::u64(download.parsed.unsupported)}};
}

}  // namespace tarvel::imports
