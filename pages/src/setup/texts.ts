// The installer page's words, as the installer shows them.
export const S = {
  title: "岚音桥安装程序",
  brand: "岚音桥",
  brandTest: "岚音桥 Opus 测试",
  brandLine: "TESSARIN",
  minimize: "最小化",
  close: "关闭",
  ready: {
    heading: "欢迎安装岚音桥",
    headingTest: "安装测试客户端",
    headingTestUpgrade: "更新测试客户端",
    headingUpgrade: "更新岚音桥",
    line: "听懂外服队友，也让他们听懂你。",
    folderLabel: "安装到",
    change: "更改",
    moveNote: "将移动到新位置：先移除原位置的程序（设置与登录会保留），再安装到这里。",
    install: "立即安装",
    update: "立即更新",
    finePrint: "安装需要管理员权限；完成后可从桌面快捷方式打开。",
  },
  running: {
    heading: "岚音桥正在运行",
    line: "更新前需要先关闭它，正在进行的翻译会停止。",
    box: "关闭后会立即继续安装",
    button: "关闭并继续",
    warning: "没能关闭岚音桥，请手动退出后再试。",
  },
  installing: {
    heading: "正在安装…",
    headingUpgrade: "正在更新…",
    preparing: "正在准备文件",
    installing: "正在安装岚音桥",
    updating: "正在更新岚音桥",
    shortcuts: "正在创建快捷方式",
    audio: "正在安装 VB-CABLE 驱动，请勿关闭安装器",
    waiting: "安装耗时较长，正在等待安装程序完成，请勿关闭",
    note: "请稍候，不要关闭电脑",
    audioNote: "最多等待 45 秒，随后自动完成安装",
    driver: "VB-CABLE 由 VB-Audio 提供，为捐赠软件。",
    site: "官方网站 ↗",
    support: "支持作者 ↗",
    browserFailed: "无法打开浏览器，请稍后重试",
    installed: "安装完成",
    updated: "更新完成",
  },
  done: {
    heading: "安装完成",
    headingUpgrade: "更新完成",
    line: "第一次使用时，跟着「使用帮助」做一次声音设置，就可以开始翻译了。",
    runtimeLater: "软件已装好，运行环境可稍后修复。",
    runtimeUnknown: "运行环境暂未确认，可稍后修复。",
    repairFailed: "未能打开修复工具，可启动软件后重试。",
    shortcut: "在桌面创建快捷方式",
    start: "开始使用",
    repair: "修复运行环境",
  },
  error: {
    heading: "安装没有完成",
    initial: "请重试；如果仍然失败，可以改用标准安装程序。",
    cannotRead: "无法读取安装状态，请重试。",
    retry: "重试",
    standard: "使用标准安装",
  },
  tips: [
    "翻译进行中可以把岚音桥最小化到任务栏，字幕窗口会继续显示。",
    "在「翻译 → 字幕窗口」里可以换字幕皮肤和大小。",
    "人才市场里可以找到同服的搭子，一起开黑。",
    "按住说话键说中文，队友听到的是外语。",
  ],
} as const;

// The status line for a progress value.
export function statusText(v: number, upgrade: boolean, audioStep: boolean): string {
  if (audioStep) return S.installing.audio;
  if (v < 0.12) return S.installing.preparing;
  if (v < 0.85) return upgrade ? S.installing.updating : S.installing.installing;
  return S.installing.shortcuts;
}

// "安装没有完成：…。请重试。" and its update form.
export function failureText(autoUpdate: boolean, code: unknown): string {
  return `${autoUpdate ? "更新" : "安装"}没有完成：${String(code)}。请重试。`;
}
