// The platform check's result words, as the checks page and the exit monitor show them.
const PLATFORM_WORDS: Readonly<Record<string, [string, string]>> = {
  reachable: ["HTTP 可达", "ok"],
  http_response: ["已收到 HTTP 响应", "ok"],
  authentication_required: ["接口可达，探测未认证", "warn"],
  rate_limited: ["请求受限", "warn"],
  timeout: ["检测超时", "warn"],
  blocked_or_challenged: ["被拒绝或遇到验证", "bad"],
  failed: ["连接失败", "bad"],
};

// An unknown result shows as it comes.
export function platformResultWord(result: string): string {
  return PLATFORM_WORDS[result]?.[0] ?? result;
}

export function platformResultTone(result: string): string {
  return PLATFORM_WORDS[result]?.[1] ?? "neutral";
}
