// Action labels for the page's own waiting notices, and its copy of the long-task table.

export const ACTION_LABELS: Readonly<Record<string, string>> = {
  all_checks: "检测出口",
  apply_subscription_update: "应用订阅更新",
  apply_update: "安装更新",
  browser_check: "检测浏览器",
  cancel_client_download: "取消客户端下载",
  cancel_exit_stability: "取消出口检测",
  cancel_node_tests: "取消节点测速",
  check: "检测链路",
  check_cloud: "检测云主机",
  check_launch_client: "检测客户端",
  check_update: "检查更新",
  client_launch_mode: "保存应用启动方式",
  chrome_region_auto: "设置 Chrome 地区",
  chrome_region_check: "检测 Chrome 地区",
  chrome_region_launch: "启动 Chrome",
  chrome_shortcut_auto: "设置 Chrome 快捷方式",
  chrome_shortcut_bind: "绑定 Chrome 快捷方式",
  chrome_shortcut_unbind: "解除快捷方式绑定",
  close_connections: "关闭连接",
  cloud_status: "读取云端设备状态",
  connections: "读取活动连接",
  delete_binding: "移除应用绑定",
  delete_cloud: "移除云主机",
  delete_node: "删除节点",
  delete_nodes: "删除节点",
  delete_profile: "删除方案",
  delete_resource_group: "删除分组",
  delete_route: "删除链路",
  download_client: "打开客户端下载页",
  download_template: "下载模板",
  edit_subscription: "更新订阅",
  elevate: "请求管理员权限",
  exit_fingerprint: "检测出口指纹",
  exit_guard: "切换出口核验",
  export: "导出诊断包",
  export_settings_transfer: "导出完整配置",
  export_template: "导出模板",
  fix_dns: "修复 DNS",
  fix_webrtc: "修复 WebRTC",
  folder: "打开目录",
  import_clash: "导入配置",
  import_settings_transfer: "导入完整配置",
  import_yaml: "导入配置",
  ip111: "检测出口 IP",
  local_claude: "检测 Claude 本地环境",
  local_claude_clean: "清除 Claude 本地数据",
  local_claude_open: "打开所在位置",
  local_environment: "读取本机环境",
  logs: "读取日志",
  monitor: "设置链路监控",
  network_trace: "检索网络",
  pick_binding_program: "选择程序",
  pick_ssh_key: "选择密钥",
  platform_check: "检测平台连接",
  ports: "检查端口",
  prepare_guard_service: "准备系统防护",
  proxy_access: "设置代理访问",
  quit: "退出 Tarvel",
  refresh_subscription: "刷新订阅",
  remove_subscription: "移除订阅",
  reputation: "检测 IP 信誉",
  restart: "重启 Tarvel",
  rollback_update: "回滚更新",
  route_exit_details: "检测链路出口",
  route_probe: "检测分流路径",
  save_binding: "保存应用绑定",
  save_cloud: "保存云主机",
  save_ipqs_key: "保存密钥",
  save_node: "保存节点",
  save_profile: "保存方案",
  save_resource_group: "保存分组",
  save_route: "保存链路",
  save_routing: "保存分流规则",
  save_ui_preferences: "保存界面设置",
  set_autostart: "设置开机自启动",
  set_auto_software_updates: "自动软件更新",
  set_auto_refresh_subscriptions: "设置自动更新订阅",
  send_diagnostics: "发送诊断包给支持",
  set_node_role: "设置节点分组",
  set_node_group: "设置节点所属分组",
  stage_update: "下载更新",
  start: "启动链路",
  start_exit_stability: "检测出口稳定性",
  start_node_tests: "测试节点",
  stop: "停止链路",
  subscribe: "下载订阅",
  subscription_detail: "读取订阅详情",
  switch_profile: "切换方案",
  switch_route: "切换链路",
  sync_cloud: "同步云主机",
  system_guard_status: "检查系统防护",
  system_proxy: "切换系统代理",
  system_proxy_route: "切换系统代理链路",
  test_chain: "测试链路",
  test_node: "测试节点",
  tray_mode: "设置托盘",
  undo_dns_fix: "还原 DNS",
  undo_webrtc_fix: "关闭 WebRTC 防护",
  verify_binding: "核验应用连接",
};

// Long tasks and their lanes; every other action is a query or a quick action.
export const LONG_TASK_LANES: Readonly<Record<string, string>> = {
  check_launch_client: "client_check",
  download_client: "client_download",
  check_cloud: "cloud",
  sync_cloud: "cloud",
  send_diagnostics: "diagnostics",
  chrome_shortcut_bind: "dialog",
  download_template: "dialog",
  export: "dialog",
  export_settings_transfer: "dialog",
  export_template: "dialog",
  import_settings_transfer: "dialog",
  import_yaml: "dialog",
  pick_binding_program: "dialog",
  pick_ssh_key: "dialog",
  all_checks: "exit_checks",
  browser_check: "exit_checks",
  exit_fingerprint: "exit_checks",
  platform_check: "exit_checks",
  reputation: "exit_checks",
  local_claude_clean: "local_claude",
  test_chain: "node_test",
  test_node: "node_test",
  ports: "ports",
  edit_subscription: "subscription",
  refresh_subscription: "subscription",
  subscribe: "subscription",
  check_update: "update",
  stage_update: "update",
};

export function isLongTask(action: string): boolean {
  return Object.prototype.hasOwnProperty.call(LONG_TASK_LANES, action);
}

export function actionLabel(action: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(ACTION_LABELS, action) ? ACTION_LABELS[action] : undefined;
}

// Stopping must stay possible while a long check runs, so these may take the stopping slot.
export function isStopLike(action: string, payload: unknown): boolean {
  if (action === "stop" || action === "quit") return true;
  return (
    action === "system_proxy" &&
    typeof payload === "object" &&
    payload !== null &&
    (payload as Record<string, unknown>).enabled === false
  );
}

export function waitNotice(blocking: string): string {
  const label = actionLabel(blocking);
  return label ? `正在${label}，请稍候。` : "正在处理上一个操作，请稍候。";
}
