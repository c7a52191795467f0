/*
 * Builds the client side of an encrypted proxy stream and hides it behind an ordinary socket.
 * ss_connect checks the proxy settings, derives the master key and sends salt and target address,
 * then starts pump on its own thread with one end of a socket pair and returns the other. What the
 * caller writes goes through SsEncryptor to the server, and the server's bytes come back through
 * SsDecryptor. Each direction has its own salt, session key and nonce, so pieces must be sealed
 * and opened strictly in stream order.
 */
#include "testcore/shadowsocks.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "common/sync/named_thread.h"
#include "common/text/ip_address.h"

namespace tarvel::testcore {
namespace {

using Kind = sys::NetError::Kind;
constexpr std::size_t kTag = 16;
constexpr std::size_t kMaxChunk = 0x3FFF;

// Counts the nonce up as a little-endian number: ff 00 becomes 00 01, since the carry moves on
// only while a byte wraps to zero.
void bump(std::uint8_t (&nonce)[12]) {
  for (auto& b : nonce) {
    if (++b != 0) break;
  }
}

// The nonce is left out here, as seal_one and open_one set it for each piece while the key stays
// in the context. The caller owns the result; null means a step failed.
EVP_CIPHER_CTX* new_context(const SsCipher& cipher, const std::vector<std::uint8_t>& key, int encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_CipherInit_ex(ctx, cipher.evp(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, encrypt) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

std::optional<SsCipher> ss_cipher(std::string_view name) {
  static const std::array<SsCipher, 4> ciphers = {{
      {"aes-128-gcm", 16, &EVP_aes_128_gcm},
      {"aes-192-gcm", 24, &EVP_aes_192_gcm},
      {"aes-256-gcm", 32, &EVP_aes_256_gcm},
      {"chacha20-ietf-poly1305", 32, &EVP_chacha20_poly1305},
  }};
  for (const auto& c : ciphers) {
    if (c.name == name) return c;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> ss_master_key(std::string_view password, std::size_t key_size) {
  std::vector<std::uint8_t> out;
  std::string previous;
  // Each round hashes the previous digest plus the password and adds 16 bytes. A 24-byte key takes
  // two rounds, 32 bytes cut to 24; the first round hashes the password alone.
  while (out.size() < key_size) {
    std::string input = previous + std::string(password);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), md, &len, EVP_md5(), nullptr);
    previous.assign(reinterpret_cast<char*>(md), len);
    out.insert(out.end(), md, md + len);
  }
  out.resize(key_size);
  return out;
}

std::vector<std::uint8_t> ss_session_key(const std::vector<std::uint8_t>& master, std::string_view salt) {
  std::vector<std::uint8_t> out(master.size());
  EVP_PKEY_CTX* p = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::size_t len = out.size();
  bool ok = p != nullptr && EVP_PKEY_derive_init(p) == 1 && EVP_PKEY_CTX_set_hkdf_md(p, EVP_sha1()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(p, reinterpret_cast<const unsigned char*>(salt.data()),
                                        static_cast<int>(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(p, master.data(), static_cast<int>(master.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(p, reinterpret_cast<const unsigned char*>("ss-subkey"), 9) == 1 &&
            EVP_PKEY_derive(p, out.data(), &len) == 1;
  EVP_PKEY_CTX_free(p);
  if (!ok) out.clear();
  return out;
}

std::string ss_address(const Target& target) {
  std::string out;
  std::string host = target.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An address with a zone goes out as a name, because the 16 address bytes have no room for the
  // zone.
  if (auto ip = text::parse_ip_address(host); ip && ip->zone.empty()) {
    out += ip->v6 ? '\x04' : '\x01';
    out.append(reinterpret_cast<const char*>(ip->bytes.data()), ip->v6 ? 16 : 4);
  } else {
    out += '\x03';
    // One byte holds the length, so a name may have at most 255 bytes; ss_connect checks this
    // before it calls here.
    out += static_cast<char>(host.size());
    out += host;
  }
  // The port goes high byte first: 8080 is 1f 90.
  out += static_cast<char>(target.port >> 8);
  out += static_cast<char>(target.port & 0xff);
  return out;
}

SsEncryptor::SsEncryptor(const SsCipher& cipher, const std::vector<std::uint8_t>& master, std::string salt)
    : salt_(std::move(salt)) {
  // The key comes from salt_, not from the parameter, which has been moved from by now.
  ctx_ = new_context(cipher, ss_session_key(master, salt_), 1);
}

SsEncryptor::~SsEncryptor() { EVP_CIPHER_CTX_free(ctx_); }

std::string SsEncryptor::seal_one(std::string_view data) {
  std::string out(data.size() + kTag, '\0');
  int n = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_, 1);
  EVP_CipherUpdate(ctx_, o, &n, reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx_, o + n, &fin);
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTag), o + data.size());
  // A nonce must not be used twice with one key. The first chunk takes 0 for its length and 1 for
  // its payload, the next chunk 2 and 3.
  bump(nonce_);
  return out;
}

std::string SsEncryptor::seal(std::string_view plain) {
  std::string out;
  if (!salt_sent_) {
    out = salt_;
    salt_sent_ = true;
  }
  if (ctx_ == nullptr) return out;
  while (!plain.empty()) {
    std::size_t n = std::min(plain.size(), kMaxChunk);
    char len[2] = {static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
    out += seal_one(std::string_view(len, 2));
    out += seal_one(plain.substr(0, n));
    plain.remove_prefix(n);
  }
  return out;
}

SsDecryptor::SsDecryptor(const SsCipher& cipher, std::vector<std::uint8_t> master)
    : cipher_(cipher), master_(std::move(master)) {}

SsDecryptor::~SsDecryptor() { EVP_CIPHER_CTX_free(ctx_); }

// Opens the first `size` bytes of buffer_ with the tag behind them, so the caller must first see
// that size + kTag bytes are there. The piece leaves the buffer even when the tag fails.
bool SsDecryptor::open_one(std::size_t size, std::string& out) {
  out.assign(size, '\0');
  int n = 0, fin = 0;
  auto* in = reinterpret_cast<unsigned char*>(buffer_.data());
  EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_, 0);
  EVP_CipherUpdate(ctx_, reinterpret_cast<unsigned char*>(out.data()), &n, in, static_cast<int>(size));
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTag), in + size);
  // The tag is compared in this call; until it returns 1 the bytes in `out` are unproven and must
  // not be passed on.
  bool ok = EVP_CipherFinal_ex(ctx_, reinterpret_cast<unsigned char*>(out.data()) + n, &fin) == 1;
  bump(nonce_);
  buffer_.erase(0, size + kTag);
  return ok;
}

// Works as a state machine over buffer_, so input may be split at any byte. True can also mean
// that more bytes are needed, with nothing added to `plain`; after false the stream can't be
// continued.
bool SsDecryptor::feed(std::string_view bytes, std::string& plain) {
  buffer_.append(bytes);
  if (ctx_ == nullptr) {
    if (buffer_.size() < cipher_.key_size) return true;
    ctx_ = new_context(cipher_, ss_session_key(master_, std::string_view(buffer_).substr(0, cipher_.key_size)), 0);
    buffer_.erase(0, cipher_.key_size);
    if (ctx_ == nullptr) return false;
  }
  while (true) {
    std::string piece;
    if (want_payload_ == 0) {
      if (buffer_.size() < 2 + kTag) return true;
      if (!open_one(2, piece)) return false;
      want_payload_ = (static_cast<unsigned char>(piece[0]) << 8 | static_cast<unsigned char>(piece[1])) & kMaxChunk;
      // Zero is the mark for an awaited length, so an empty chunk can't be represented and ends
      // the stream.
      if (want_payload_ == 0) return false;
    }
    // want_payload_ keeps the length across calls, as its sealed bytes have already left the
    // buffer and used up a nonce.
    if (buffer_.size() < want_payload_ + kTag) return true;
    if (!open_one(want_payload_, piece)) return false;
    want_payload_ = 0;
    plain += piece;
  }
}

namespace {

// Carries bytes between the plain end of the pair and the encrypted connection until both
// directions have ended, a tag fails, or the plain end is closed by its owner.
void pump(sys::Socket inner, sys::Socket outer, std::unique_ptr<SsEncryptor> enc, std::unique_ptr<SsDecryptor> dec) {
  std::string to_outer, to_inner;
  bool inner_eof = false, outer_eof = false, outer_shut = false, inner_shut = false;
  char buf[32 * 1024];
  while (true) {
    // End of input is passed on only after the pending bytes are sent, since nothing can be
    // written after the shutdown.
    if (inner_eof && to_outer.empty() && !outer_shut) {
      outer.shutdown_write();
      outer_shut = true;
    }
    if (outer_eof && to_inner.empty() && !inner_shut) {
      inner.shutdown_write();
      inner_shut = true;
    }
    if (outer_shut && inner_shut) return;
    pollfd fds[2] = {{inner.native(), 0, 0}, {outer.native(), 0, 0}};
    // A side is polled for input only when the bytes from its last read are gone. This bounds
    // memory when one end is slow, and it lets to_outer be overwritten below.
    if (!inner_eof && to_outer.empty()) fds[0].events |= POLLIN;
    if (!to_inner.empty()) fds[0].events |= POLLOUT;
    if (!outer_eof && to_inner.empty()) fds[1].events |= POLLIN;
    if (!to_outer.empty()) fds[1].events |= POLLOUT;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[0].revents | fds[1].revents) & (POLLNVAL | POLLERR)) return;
    // The owner closed its end while bytes still come from the server: nobody reads them.
    if ((fds[0].revents & POLLHUP) && !(fds[0].revents & POLLIN)) return;
    if (fds[0].revents & POLLIN) {
      ssize_t got = ::recv(inner.native(), buf, sizeof buf, MSG_DONTWAIT);
      if (got == 0) {
        inner_eof = true;
      } else if (got > 0) {
        to_outer = enc->seal(std::string_view(buf, static_cast<std::size_t>(got)));
      } else if (errno != EAGAIN && errno != EINTR) {
        return;
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      ssize_t got = ::recv(outer.native(), buf, sizeof buf, MSG_DONTWAIT);
      if (got == 0) {
        outer_eof = true;
      } else if (got > 0) {
        if (!dec->feed(std::string_view(buf, static_cast<std::size_t>(got)), to_inner)) return;
      } else if (errno != EAGAIN && errno != EINTR) {
        return;
      }
    }
    for (auto [sock, pending] : {std::pair{&outer, &to_outer}, std::pair{&inner, &to_inner}}) {
      while (!pending->empty()) {
        // Without MSG_NOSIGNAL a write to a closed peer would raise SIGPIPE and could end the
        // whole process.
        ssize_t sent = ::send(sock->native(), pending->data(), pending->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
          if (errno == EAGAIN) break;
          if (errno == EINTR) continue;
          return;
        }
        pending->erase(0, static_cast<std::size_t>(sent));
      }
    }
  }
}

}  // namespace

// Success means that the salt and address were written. No reply is awaited, so a server that
// refuses them is noticed only later, on the returned socket.
std::expected<sys::Socket, DialError> ss_connect(sys::Socket transport, const ProxySpec& proxy, const Target& target,
                                                 sys::Deadline deadline) {
  auto cipher = ss_cipher(proxy.cipher);
  if (!cipher) {
    return std::unexpected(DialError{Kind::Other, fmt::format("shadowsocks cipher {} is not supported by this core", proxy.cipher)});
  }
  if (!proxy.plugin.empty()) {
    return std::unexpected(DialError{Kind::Other, fmt::format("shadowsocks plugin {} is not supported by this core", proxy.plugin)});
  }
  std::string host = target.host;
  if (host.size() > 255) return std::unexpected(DialError{Kind::Other, "shadowsocks: host name too long"});
  auto master = ss_master_key(proxy.password, cipher->key_size);
  std::string salt(cipher->key_size, '\0');
  // A fresh salt gives each connection its own session key, which is why the nonce may start from
  // zero every time.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1) {
    return std::unexpected(DialError{Kind::Other, "shadowsocks: no random salt"});
  }
  auto enc = std::make_unique<SsEncryptor>(*cipher, master, std::move(salt));
  auto dec = std::make_unique<SsDecryptor>(*cipher, master);
  if (auto w = transport.write_all(enc->seal(ss_address(target)), deadline); !w) {
    return std::unexpected(DialError{w.error().kind, "shadowsocks handshake: " + w.error().text});
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(DialError{Kind::Other, "shadowsocks: no socket pair"});
  }
  sys::Socket plain(pair[0]);
  // The thread owns the other end, the transport and both cipher states, so none of them depends
  // on this call's locals; the lambda is mutable because pump takes them by move.
  bool started = sync::spawn_detached_named(
      "ss-pump", [inner = sys::Socket(pair[1]), outer = std::move(transport), enc = std::move(enc),
                  dec = std::move(dec)]() mutable { pump(std::move(inner), std::move(outer), std::move(enc), std::move(dec)); });
  if (!started) return std::unexpected(DialError{Kind::Other, "shadowsocks: cannot start a thread"});
  return plain;
}

}  // namespace tarvel::testcore
