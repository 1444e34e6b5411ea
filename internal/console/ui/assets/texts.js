// The console's texts in both languages, and the language in use.

const LANG_STORE = "quillon.lang";  // localStorage

const TEXTS = {
  en: {
    "app.title": "Quillon",
    "nav.downloads": "Downloads", "nav.capture": "Capture", "nav.tools": "Tools", "nav.plugins": "Plugins",
    "nav.settings": "Settings", "nav.skip": "Skip to content",
    "lang.switch": "中文", "lang.label": "Language",
    "common.save": "Save", "common.cancel": "Cancel", "common.delete": "Delete", "common.close": "Close",
    "common.copy": "Copy", "common.copied": "Copied", "common.refresh": "Refresh", "common.loading": "Loading…",
    "common.none": "Nothing here yet.", "common.prev": "Previous", "common.next": "Next",
    "common.page": "Page {page} of {pages}", "common.error": "Error: {message}", "common.yes": "Yes", "common.no": "No",
    "common.unavailable": "This engine does not offer this yet.",
    "auth.setupTitle": "Set the API key", "auth.setupHint": "This engine runs in server mode and has no key yet. Choose one; every client will need it.",
    "auth.signinTitle": "Sign in", "auth.signinHint": "This engine runs in server mode. Enter its API key.",
    "auth.key": "API key", "auth.submit": "Continue", "auth.wrong": "The key was refused.", "auth.signout": "Sign out",
    "dl.new": "New downloads", "dl.urls": "URLs, one per line", "dl.name": "Name (one URL only)", "dl.folder": "Folder",
    "dl.headers": "Request headers, one per line (Name: value)", "dl.now": "Start now", "dl.add": "Add",
    "dl.added": "{created} added, {duplicated} already listed", "dl.noUrl": "Paste at least one URL.",
    "dl.tasks": "Tasks", "dl.search": "Search this page", "dl.filter": "Show",
    "dl.filter.all": "All", "dl.filter.list": "Unfinished", "dl.filter.done": "Finished",
    "dl.col.name": "Name", "dl.col.status": "Status", "dl.col.progress": "Progress", "dl.col.actions": "Actions",
    "dl.start": "Start", "dl.stop": "Stop", "dl.resume": "Resume", "dl.log": "Log", "dl.watch": "Watch",
    "dl.selected": "Selected: {n}", "dl.startSelected": "Start selected", "dl.deleteSelected": "Delete selected",
    "dl.confirmDelete": "Remove {n} task(s) from the list?",
    "dl.deleteFiles": "Also delete the downloaded files", "dl.filesStay": "Downloaded files stay on disk unless you tick the box.",
    "dl.filesKept": "{name} was kept: {error}", "dl.filesRemoved": "{n} file(s) deleted from disk.",
    "dl.file": "File", "dl.missing": "file missing", "dl.follow": "Follow", "dl.logTitle": "Log of {name}",
    "dl.extract": "Extract audio",
    "status.ready": "ready", "status.waiting": "waiting", "status.downloading": "downloading", "status.success": "finished",
    "status.failed": "failed", "status.stopped": "stopped",
    "cap.app": "App capture", "cap.browser": "Browser capture", "cap.start": "Start", "cap.stop": "Stop",
    "cap.running": "running", "cap.stopped": "stopped", "cap.proxy": "Proxy", "cap.systemProxy": "System proxy",
    "cap.ca": "Certificate authority", "cap.trusted": "trusted", "cap.untrusted": "not trusted",
    "cap.install": "Install", "cap.uninstall": "Uninstall", "cap.downloadCa": "Download the CA certificate",
    "cap.sources": "Captured media", "cap.download": "Download", "cap.downloadAll": "Download all",
    "cap.clear": "Clear", "cap.headers": "Headers", "cap.noSources": "No media captured yet.",
    "cap.browserHint": "Point a browser at the proxy (for example chromium --proxy-server={proxy}).",
    "tools.probe": "Look before downloading", "tools.url": "URL", "tools.headers": "Headers (optional)",
    "tools.probeRun": "Probe", "tools.variants": "List variants", "tools.duration": "Duration",
    "tools.resolution": "Resolution", "tools.fps": "Frame rate", "tools.size": "Size", "tools.bandwidth": "Bandwidth",
    "tools.codecs": "Codecs", "tools.pick": "Download this",
    "tools.conversions": "Conversions", "tools.path": "File path", "tools.format": "Format", "tools.quality": "Quality",
    "tools.add": "Add", "tools.start": "Convert", "tools.output": "Output",
    "tools.extract": "Extract audio", "tools.asset": "Finished download", "tools.job": "Job {id}: {status}",
    "plg.title": "Plugins", "plg.import": "Import a plugin", "plg.file": "ZIP archive", "plg.fromUrl": "or from a URL",
    "plg.importRun": "Import", "plg.imported": "Plugin imported.", "plg.enabled": "Enabled", "plg.rules": "Match rules (one per line)",
    "plg.saveRules": "Save rules", "plg.settings": "Advanced settings", "plg.saveSettings": "Save settings",
    "plg.saved": "Saved.", "plg.confirmDelete": "Delete the plugin {name}?", "plg.version": "Version {v}",
    "plg.default": "default", "plg.by": "by {author}",
    "set.title": "Settings", "set.local": "Download folder", "set.proxy": "Proxy for downloads",
    "set.proxySwitch": "Use the proxy for downloads", "set.maxRunner": "Downloads at once",
    "set.maxConversionRunner": "Conversions at once", "set.deleteSegments": "Delete temporary segments",
    "set.mcpEnabled": "Serve the MCP endpoint for AI agents (/mcp)", "set.mcpToken": "MCP token",
    "set.show": "Show", "set.hide": "Hide", "set.player": "Player address (for \"Watch\" links)",
    "set.mode": "Mode", "set.saved": "Settings saved.",
    "set.hooks": "Hooks: URLs told when downloads and jobs end (JSON list)",
    "set.onComplete": "After each download (onComplete, from config.json)",
  },
  "zh-CN": {
    "app.title": "Quillon",
    "nav.downloads": "下载", "nav.capture": "嗅探", "nav.tools": "工具", "nav.plugins": "插件",
    "nav.settings": "设置", "nav.skip": "跳到内容",
    "lang.switch": "English", "lang.label": "语言",
    "common.save": "保存", "common.cancel": "取消", "common.delete": "删除", "common.close": "关闭",
    "common.copy": "复制", "common.copied": "已复制", "common.refresh": "刷新", "common.loading": "加载中…",
    "common.none": "暂无内容。", "common.prev": "上一页", "common.next": "下一页",
    "common.page": "第 {page} / {pages} 页", "common.error": "错误：{message}", "common.yes": "是", "common.no": "否",
    "common.unavailable": "此引擎暂不提供该功能。",
    "auth.setupTitle": "设置 API 密钥", "auth.setupHint": "此引擎以服务器模式运行，尚未设置密钥。请设置一个，所有客户端都需要它。",
    "auth.signinTitle": "登录", "auth.signinHint": "此引擎以服务器模式运行，请输入 API 密钥。",
    "auth.key": "API 密钥", "auth.submit": "继续", "auth.wrong": "密钥不正确。", "auth.signout": "退出",
    "dl.new": "新建下载", "dl.urls": "链接，每行一个", "dl.name": "名称（仅一个链接时）", "dl.folder": "文件夹",
    "dl.headers": "请求头，每行一个（名称: 值）", "dl.now": "立即开始", "dl.add": "添加",
    "dl.added": "已添加 {created} 个，{duplicated} 个已在列表中", "dl.noUrl": "请至少粘贴一个链接。",
    "dl.tasks": "任务", "dl.search": "在本页搜索", "dl.filter": "显示",
    "dl.filter.all": "全部", "dl.filter.list": "未完成", "dl.filter.done": "已完成",
    "dl.col.name": "名称", "dl.col.status": "状态", "dl.col.progress": "进度", "dl.col.actions": "操作",
    "dl.start": "开始", "dl.stop": "停止", "dl.resume": "继续", "dl.log": "日志", "dl.watch": "观看",
    "dl.selected": "已选 {n} 个", "dl.startSelected": "开始所选", "dl.deleteSelected": "删除所选",
    "dl.confirmDelete": "从列表中移除 {n} 个任务？",
    "dl.deleteFiles": "同时删除已下载的文件", "dl.filesStay": "不勾选时，已下载的文件会保留在磁盘上。",
    "dl.filesKept": "{name} 已保留：{error}", "dl.filesRemoved": "已从磁盘删除 {n} 个文件。",
    "dl.file": "文件", "dl.missing": "文件不存在", "dl.follow": "跟随", "dl.logTitle": "{name} 的日志",
    "dl.extract": "提取音频",
    "status.ready": "就绪", "status.waiting": "等待中", "status.downloading": "下载中", "status.success": "已完成",
    "status.failed": "失败", "status.stopped": "已停止",
    "cap.app": "应用嗅探", "cap.browser": "浏览器嗅探", "cap.start": "开始", "cap.stop": "停止",
    "cap.running": "运行中", "cap.stopped": "已停止", "cap.proxy": "代理", "cap.systemProxy": "系统代理",
    "cap.ca": "根证书", "cap.trusted": "已信任", "cap.untrusted": "未信任",
    "cap.install": "安装", "cap.uninstall": "卸载", "cap.downloadCa": "下载根证书",
    "cap.sources": "已嗅探的媒体", "cap.download": "下载", "cap.downloadAll": "全部下载",
    "cap.clear": "清空", "cap.headers": "请求头", "cap.noSources": "尚未嗅探到媒体。",
    "cap.browserHint": "让浏览器使用该代理（例如 chromium --proxy-server={proxy}）。",
    "tools.probe": "下载前查看", "tools.url": "链接", "tools.headers": "请求头（可选）",
    "tools.probeRun": "探测", "tools.variants": "列出清晰度", "tools.duration": "时长",
    "tools.resolution": "分辨率", "tools.fps": "帧率", "tools.size": "大小", "tools.bandwidth": "码率",
    "tools.codecs": "编码", "tools.pick": "下载此项",
    "tools.conversions": "格式转换", "tools.path": "文件路径", "tools.format": "格式", "tools.quality": "质量",
    "tools.add": "添加", "tools.start": "转换", "tools.output": "输出",
    "tools.extract": "提取音频", "tools.asset": "已完成的下载", "tools.job": "任务 {id}：{status}",
    "plg.title": "插件", "plg.import": "导入插件", "plg.file": "ZIP 压缩包", "plg.fromUrl": "或从链接导入",
    "plg.importRun": "导入", "plg.imported": "插件已导入。", "plg.enabled": "已启用", "plg.rules": "匹配规则（每行一条）",
    "plg.saveRules": "保存规则", "plg.settings": "高级设置", "plg.saveSettings": "保存设置",
    "plg.saved": "已保存。", "plg.confirmDelete": "删除插件 {name}？", "plg.version": "版本 {v}",
    "plg.default": "默认", "plg.by": "作者 {author}",
    "set.title": "设置", "set.local": "下载目录", "set.proxy": "下载代理",
    "set.proxySwitch": "下载时使用代理", "set.maxRunner": "同时下载数",
    "set.maxConversionRunner": "同时转换数", "set.deleteSegments": "删除临时分片",
    "set.mcpEnabled": "为 AI 代理提供 MCP 端点（/mcp）", "set.mcpToken": "MCP 令牌",
    "set.show": "显示", "set.hide": "隐藏", "set.player": "播放器地址（用于“观看”链接）",
    "set.mode": "模式", "set.saved": "设置已保存。",
    "set.hooks": "通知钩子：下载与任务结束时通知的 URL（JSON 列表）",
    "set.onComplete": "每次下载完成后运行（onComplete，来自 config.json）",
  },
};

function pickLanguage() {
  const stored = localStorage.getItem(LANG_STORE);
  if (stored && TEXTS[stored]) return stored;
  for (const l of navigator.languages || [navigator.language || "en"]) {
    if (/^zh/i.test(l)) return "zh-CN";
    if (/^en/i.test(l)) return "en";
  }
  return "en";
}

let lang = pickLanguage();

export function language() {
  return lang;
}

// Switches between the two languages and remembers the choice.
export function toggleLanguage() {
  lang = lang === "en" ? "zh-CN" : "en";
  localStorage.setItem(LANG_STORE, lang);
}

export function t(key, vars) {
  let s = (TEXTS[lang] && TEXTS[lang][key]) || TEXTS.en[key] || key;
  if (vars) s = s.replace(/\{(\w+)\}/g, (m, k) => (k in vars ? String(vars[k]) : m));
  return s;
}
