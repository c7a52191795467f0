# Build values: addresses of outside services, keys, digests and version texts.
# One file; turned into the generated header tarvel/build_values.h.
set(TARVEL_VERSION_TEXT "${PROJECT_VERSION}")

# Google's browser variations service, matched as a sign-in support host.
set(TARVEL_VARIATIONS_HOST "clientservices.googleapis.com")

# The API host of our own service, matched exactly in route rules.
set(TARVEL_SERVICE_HOST "api.tarvel.example")

# Sites the exit, IP and leak checks reach through a route, in four groups of fixed sizes:
# hosts matched exactly (two geo-IP services, a CDN trace page, a dual-stack and a plain IP
# echo), the IP check conditions (IPv4 hosts of two echo services, their IPv6 hosts, the
# exit comparison site with its foreign view, and its Google-side partner host), leak and
# reputation sites, and DNS leak test domains. TARVEL_CHECK_SERVICE_HOSTS below names the
# same hosts.
set(TARVEL_CHECK_EXACT_HOSTS ipinfo.io ipapi.co www.cloudflare.com api64.ipify.org icanhazip.com)
set(TARVEL_IP_CHECK_CONDITIONS
  "DOMAIN,api4.ipify.org" "DOMAIN,ipv4.icanhazip.com" "DOMAIN,api6.ipify.org" "DOMAIN,ipv6.icanhazip.com"
  "DOMAIN-SUFFIX,ip111.cn" "DOMAIN,sspanel.net")
set(TARVEL_CHECK_SUFFIX_DOMAINS browserleaks.com scamalytics.com ipqualityscore.com)
set(TARVEL_DNS_LEAK_DOMAINS bash.ws ipleak.net dnscheck.tools)

# Public DNS-over-HTTPS resolvers in mainland China that resolve the resolvers' own names.
set(TARVEL_BOOTSTRAP_DOH "https://223.5.5.5/dns-query" "https://1.12.12.12/dns-query")
# Public DNS-over-HTTPS resolvers outside mainland China, reached through the routes.
set(TARVEL_PUBLIC_DOH_RESOLVERS "https://1.1.1.1/dns-query" "https://8.8.8.8/dns-query")

# The built-in sample Shadowsocks node "隧道Y": its server's host name, and its password,
# six characters, supplied by the release build (the default only stands in for it).
set(TARVEL_SAMPLE_NODE_HOST "sample.tarvel.example")
set(TARVEL_SAMPLE_NODE_PASSWORD "000000" CACHE STRING "Password of the built-in sample node (six characters)")
string(LENGTH "${TARVEL_SAMPLE_NODE_PASSWORD}" sample_password_length)
string(FIND "${TARVEL_SAMPLE_NODE_PASSWORD}" "\"" sample_password_quote)
string(FIND "${TARVEL_SAMPLE_NODE_PASSWORD}" "\\" sample_password_backslash)
if(NOT sample_password_length EQUAL 6 OR sample_password_quote GREATER -1 OR sample_password_backslash GREATER -1)
  message(FATAL_ERROR "TARVEL_SAMPLE_NODE_PASSWORD must be six characters without quotes or backslashes")
endif()

# The probe's latency target (a public HTTP endpoint answering 204) and its two IP-echo
# services, asked over HTTPS for GET / in this order. The probe takes an exit of either
# family, so these are the dual-stack and the plain host.
set(TARVEL_DELAY_TARGET "http://www.gstatic.com/generate_204")
set(TARVEL_IP_ECHO_HOSTS api64.ipify.org icanhazip.com)

# The outside services the checks ask, by the names a test endpoints file may override:
# the IPv4 and the IPv6 echo services (each by its single-family host, so a lookup of one
# family never comes back with the other), the CDN trace page, two geo-IP services, the domestic/foreign exit
# comparison site's three hosts, the fingerprint page, the IP-purity service, the
# fraud-score page, the AI platforms and the IP reputation service. The variations
# service is TARVEL_VARIATIONS_HOST.
# The short label geo-IP service A carries in exit reports and their failure texts.
set(TARVEL_GEO_A_LABEL "ipapi")
set(TARVEL_CHECK_SERVICE_HOSTS
  "echo_v4_a=api4.ipify.org" "echo_v4_b=ipv4.icanhazip.com"
  "echo_v6_a=api6.ipify.org" "echo_v6_b=ipv6.icanhazip.com" "cdn_trace=www.cloudflare.com"
  "geo_a=ipapi.co" "geo_b=ipinfo.io" "split_cn=ip111.cn" "split_us=us.ip111.cn" "split_google=sspanel.net"
  "fingerprint=browserleaks.com" "purity=my.ippure.com" "fraud_score=scamalytics.com"
  "chatgpt=chatgpt.com" "anthropic=api.anthropic.com" "antigravity=antigravity.google"
  "ipqs=www.ipqualityscore.com"
  # The leak checks: DNS leak test service 1 (its host is also the domain of its test
  # names), the IP leak test site's dual-stack, IPv4-only and IPv6-only hosts (the last
  # answers as IPv6 echo service 3), and the DNS check service's test domain and watch host.
  "dns_leak=bash.ws" "ip_leak=ipleak.net" "ip_leak_v4=ipv4.ipleak.net" "echo_v6_c=ipv6.ipleak.net"
  "dns_check=test.dnscheck.tools" "dns_check_watch=dnscheck.tools")
# The display labels of DNS leak test service 1 and of the DNS check service in leak reports.
set(TARVEL_DNS_LEAK_LABEL "bash.ws")
set(TARVEL_DNS_CHECK_LABEL "dnscheck.tools")

# The embedded page: its build id (the page's build.json and window.__tarvelBuild carry the
# same text) and the content security policy it is served under. The page's own build
# (desktop/ui/vite.config.ts) reads both from this file.
set(TARVEL_UI_BUILD "4491821f36")
set(TARVEL_UI_CSP "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self' ipc:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'")

# Where the installed tree lives on this platform (the folder of ARCHITECTURE's layout).
set(TARVEL_INSTALL_ROOT "/opt/tarvel")

# The earlier service build that cannot start the automatic guard (5,355,051 bytes): the
# SHA-256 of its program file, 64 lower-case hex digits.
set(TARVEL_LEGACY_SERVICE_SHA256 "6d0f1c3a9b27e4f58a1c0e93b7d2465f8e3a1b9c0d7f2e6a4b5c8d9e0f1a2b3c")

# A public DNS resolver whose address the outbound-address query connects a UDP socket
# toward (nothing is sent to it).
set(TARVEL_OUTBOUND_PROBE_ADDRESS "223.5.5.5")

# The two HTTPS connectivity probes that a delay test through a service-run core may name;
# the desktop's connectivity probe sends the same.
set(TARVEL_PROBE_URLS "https://www.gstatic.com/generate_204" "https://cp.cloudflare.com/generate_204")

# Two hosts that name an AI client by themselves: Claude Code's documentation (under a
# Claude service domain) and Codex's cloud environments (under a ChatGPT one).
set(TARVEL_CLAUDE_CODE_DOCS_HOST "docs.anthropic.com")
set(TARVEL_CODEX_CLOUD_HOST "codex.chatgpt.com")
# The example domain the route probe names when no typed text is a domain (the Claude web
# service's).
set(TARVEL_ROUTE_PROBE_EXAMPLE_DOMAIN "claude.ai")

# The release-signing public key (standard base64 of the 32-byte Ed25519 key) that admits
# in-app updates of the desktop to the service; empty refuses every update. And the oldest
# desktop release the service admits, by default its own version.
set(TARVEL_RELEASE_PUBLIC_KEY "" CACHE STRING "Release-signing public key of the service (base64)")
set(TARVEL_MIN_CLIENT_VERSION "${TARVEL_VERSION_TEXT}")

# The root pages of the AI clients' web applications, which their web launch mode opens.
set(TARVEL_CLAUDE_WEB_ADDRESS "https://claude.ai/")
set(TARVEL_CHATGPT_WEB_ADDRESS "https://chatgpt.com/")
set(TARVEL_ANTIGRAVITY_WEB_ADDRESS "https://antigravity.google/")

# The support service that receives diagnostics bundles (an HTTPS base address, its
# "/diagnostics" below it) and the client token it knows this build by; empty: not set up.
set(TARVEL_SUPPORT_URL "" CACHE STRING "Base address of the diagnostics support service (HTTPS)")

# Where a cloud server downloads the pinned Mihomo release (its folder per version below
# it), and the SHA-256 of the two compressed release assets, given by the packager with -D.
# Without an asset's digest the server script refuses that install before it downloads
# anything: nothing unverified is installed.
set(TARVEL_CLOUD_RELEASE_BASE "https://github.com/MetaCubeX/mihomo/releases/download")
set(TARVEL_CLOUD_MIHOMO_SHA256_AMD64 "" CACHE STRING "SHA-256 of mihomo-linux-amd64-compatible-v1.19.31.gz")
set(TARVEL_CLOUD_MIHOMO_SHA256_ARM64 "" CACHE STRING "SHA-256 of mihomo-linux-arm64-v1.19.31.gz")
set(TARVEL_SUPPORT_TOKEN "" CACHE STRING "Client token of the diagnostics support service")

# The official downloads of the AI clients, one address per client and mode: the
# command-line clients' Linux x64 builds (the Codex one a ZIP archive with the three
# entries named below, in the order they are unpacked), and the desktop clients' Windows
# installers the user saves. The command-line rows and the Antigravity installer are
# pinned by SHA-256 (64 lower-case hexadecimal digits), given by the packager with -D; a row
# without its digest is refused before anything is downloaded and the client check offers
# no download for it, so nothing unverified is installed.
set(TARVEL_CLIENT_DOWNLOAD_CLAUDE_CLI "https://downloads.claude.ai/claude-code-releases/2.1.334/linux-x64/claude")
set(TARVEL_CLIENT_DOWNLOAD_CHATGPT_CLI
  "https://github.com/openai/codex/releases/download/rust-v0.173.0/codex-x86_64-unknown-linux-musl.zip")
set(TARVEL_CLIENT_DOWNLOAD_ANTIGRAVITY_CLI
  "https://edgedl.me.gvt1.com/edgedl/release2/antigravity/cli/1.5.22-5241614164164608/linux-x64/cli_linux_x64")
set(TARVEL_CLIENT_DOWNLOAD_CLAUDE_DESKTOP "https://claude.ai/api/desktop/win32/x64/msix/latest/redirect")
set(TARVEL_CLIENT_DOWNLOAD_CHATGPT_DESKTOP "https://get.microsoft.com/installer/download/9NT1R1C2HH7J")
set(TARVEL_CLIENT_DOWNLOAD_ANTIGRAVITY_DESKTOP
  "https://edgedl.me.gvt1.com/edgedl/release2/antigravity/stable/2.37.0-6712985268387840/windows-x64/Antigravity-x64.exe")
set(TARVEL_CLIENT_SHA256_CLAUDE_CLI "" CACHE STRING "SHA-256 of the Claude Code 2.1.334 linux-x64 executable")
set(TARVEL_CLIENT_SHA256_CHATGPT_CLI "" CACHE STRING "SHA-256 of the Codex 0.173.0 linux x86_64 archive")
set(TARVEL_CLIENT_SHA256_ANTIGRAVITY_CLI "" CACHE STRING "SHA-256 of the Antigravity CLI 1.5.22 linux-x64 executable")
set(TARVEL_CLIENT_SHA256_ANTIGRAVITY_DESKTOP "" CACHE STRING "SHA-256 of the Antigravity 2.37.0 Windows installer")
# The names of the three entries in the pinned Codex archive, in unpacking order; a packager
# who pins another archive gives its names with the digest.
set(TARVEL_CODEX_ARCHIVE_ENTRIES "codex-command-runner;codex-windows-sandbox-setup;codex-x86_64-unknown-linux-musl"
  CACHE STRING "Entries of the pinned Codex archive: runner, sandbox set-up and the program, in this order")
list(LENGTH TARVEL_CODEX_ARCHIVE_ENTRIES codex_entry_count)
string(REGEX MATCH "[\"\\]|;;|^;|;$" codex_entry_fault "${TARVEL_CODEX_ARCHIVE_ENTRIES}")
if(NOT codex_entry_count EQUAL 3 OR NOT codex_entry_fault STREQUAL "")
  message(FATAL_ERROR "TARVEL_CODEX_ARCHIVE_ENTRIES must be three non-empty names without quotes or backslashes, "
                      "separated by \";\": \"${TARVEL_CODEX_ARCHIVE_ENTRIES}\"")
endif()
# A pinned digest is checked here, where a packager gives it: one in another form would only
# make every download of its row fail at the end, or leave the row unpinned.
foreach(digest TARVEL_CLOUD_MIHOMO_SHA256_AMD64 TARVEL_CLOUD_MIHOMO_SHA256_ARM64 TARVEL_CLIENT_SHA256_CLAUDE_CLI
        TARVEL_CLIENT_SHA256_CHATGPT_CLI TARVEL_CLIENT_SHA256_ANTIGRAVITY_CLI TARVEL_CLIENT_SHA256_ANTIGRAVITY_DESKTOP)
  string(LENGTH "${${digest}}" digest_length)
  if(NOT "${${digest}}" STREQUAL "" AND (NOT digest_length EQUAL 64 OR NOT "${${digest}}" MATCHES "^[0-9a-f]+$"))
    message(FATAL_ERROR "${digest} must be empty or a SHA-256 as 64 lower-case hexadecimal digits: \"${${digest}}\"")
  endif()
endforeach()
# The distribution configuration of in-app updates: the update-signing public key (standard
# base64 of the 32-byte Ed25519 key; empty leaves updates unconfigured) and the signed
# manifest addresses of the channel. Compiled in as JSON with CR LF line ends.
set(TARVEL_UPDATE_PUBLIC_KEY "" CACHE STRING "Update-signing public key of the desktop (base64)")
set(TARVEL_UPDATE_MANIFEST_URL "https://updates.tarvel.example/tarvel/releases/commercial.json")
set(TARVEL_UPDATE_MANIFEST_URL_ARM64 "https://updates.tarvel.example/tarvel/releases/commercial-arm64.json")
set(TARVEL_UPDATE_CONFIG "{
  \"updates\": {
    \"public_key\": \"${TARVEL_UPDATE_PUBLIC_KEY}\",
    \"manifest_url\": \"${TARVEL_UPDATE_MANIFEST_URL}\",
    \"manifest_url_arm64\": \"${TARVEL_UPDATE_MANIFEST_URL_ARM64}\"
  }
}
")
string(REPLACE "\\" "\\\\" TARVEL_UPDATE_CONFIG_CXX "${TARVEL_UPDATE_CONFIG}")
string(REPLACE "\"" "\\\"" TARVEL_UPDATE_CONFIG_CXX "${TARVEL_UPDATE_CONFIG_CXX}")
string(REPLACE "\n" "\\r\\n" TARVEL_UPDATE_CONFIG_CXX "${TARVEL_UPDATE_CONFIG_CXX}")

# Name=host pairs become C++ initializers of pairs of string literals.
set(TARVEL_CHECK_SERVICE_HOSTS_CXX "")
foreach(pair IN LISTS TARVEL_CHECK_SERVICE_HOSTS)
  string(REGEX REPLACE "^([^=]*)=(.*)$" "{\"\\1\", \"\\2\"}" item "${pair}")
  list(APPEND TARVEL_CHECK_SERVICE_HOSTS_CXX "${item}")
endforeach()
list(JOIN TARVEL_CHECK_SERVICE_HOSTS_CXX ", " TARVEL_CHECK_SERVICE_HOSTS_CXX)

# Lists become C++ initializers of string literals.
foreach(list_name TARVEL_CHECK_EXACT_HOSTS TARVEL_IP_CHECK_CONDITIONS TARVEL_CHECK_SUFFIX_DOMAINS
        TARVEL_DNS_LEAK_DOMAINS TARVEL_BOOTSTRAP_DOH TARVEL_PUBLIC_DOH_RESOLVERS TARVEL_IP_ECHO_HOSTS TARVEL_PROBE_URLS
        TARVEL_CODEX_ARCHIVE_ENTRIES)
  set(items ${${list_name}})
  list(TRANSFORM items PREPEND "\"")
  list(TRANSFORM items APPEND "\"")
  list(JOIN items ", " ${list_name}_CXX)
endforeach()

set(TARVEL_BUILD_VALUES_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_values.h.in ${TARVEL_BUILD_VALUES_DIR}/tarvel/build_values.h @ONLY)
add_library(tarvel_build_values INTERFACE)
target_include_directories(tarvel_build_values INTERFACE ${TARVEL_BUILD_VALUES_DIR})
# Whether the programs hold the test hooks: a generated header rather than a definition of
# some targets, so that every file sees the same answer and a build without them compiles
# the overrides out.
configure_file(${CMAKE_CURRENT_LIST_DIR}/test_hooks.h.in ${TARVEL_BUILD_VALUES_DIR}/tarvel/test_hooks.h @ONLY)
