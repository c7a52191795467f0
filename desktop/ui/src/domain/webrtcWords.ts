// How the WebRTC policy repair is authorised and whom it covers, in the words of the build's
// platform: on Windows the current user's policies under one administrator prompt, on Linux the
// machine's managed-policy files, written for every user through the root helper's authorisation.
export interface WebrtcWords {
  repairNote: string;
  repairText: string;
  undoText: string;
}

const WINDOWS: WebrtcWords = {
  repairNote: "补全当前用户的 Chrome、Edge 和 Chromium WebRTC 策略（写入 WebRTC 策略时会弹出 Windows 管理员授权）",
  repairText: "DNS 修复通过代理软件的控制接口修改其运行中的 DNS 设置；写入 WebRTC 策略时会弹出一次 Windows 管理员授权。",
  undoText: "移除 Tarvel 写入的浏览器 WebRTC 策略，需要 Windows 管理员授权。",
};

const LINUX: WebrtcWords = {
  repairNote: "补全本机所有用户的 Chrome、Edge 和 Chromium WebRTC 策略（写入 WebRTC 策略时会请求授权 Tarvel 的 root 辅助程序）",
  repairText: "DNS 修复通过代理软件的控制接口修改其运行中的 DNS 设置；写入 WebRTC 策略时会请求一次授权 Tarvel 的 root 辅助程序，策略对本机所有用户生效。",
  undoText: "移除 Tarvel 写入的浏览器 WebRTC 策略（对本机所有用户生效），需要授权 Tarvel 的 root 辅助程序。",
};

export function webrtcWords(platform: string): WebrtcWords {
  return platform === "Linux" ? LINUX : WINDOWS;
}
