// What the settings page says about where the build keeps the user's secrets and its sign-in
// start: on Windows the user's data protection and the Windows start-up settings, on Linux the
// key file beside the settings and the desktop's autostart entry.
export interface SupportWords {
  secretsNote: string;
  autostartUnreadable: string;
}

const WINDOWS: SupportWords = {
  secretsNote: "节点密码、密钥和订阅地址以当前 Windows 用户的数据保护加密保存。",
  autostartUnreadable: "（暂时无法读取 Windows 启动设置。）",
};

const LINUX: SupportWords = {
  secretsNote: "节点密码、密钥和订阅地址以当前用户的密钥文件 $XDG_CONFIG_HOME/tarvel/data-protection.key 加密保存。",
  autostartUnreadable: "（暂时无法读取桌面的自动启动项。）",
};

export function supportWords(platform: string): SupportWords {
  return platform === "Linux" ? LINUX : WINDOWS;
}
