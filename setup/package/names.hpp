/*
 * Holds the fixed strings and numbers that installing and uninstalling must agree on: what one run
 * writes under a key, file or shortcut name, a later run finds only under the same name. A changed
 * value therefore no longer matches what existing installations left behind. The constants are
 * inline, so several sources can include them without a second definition. The exit codes at the
 * end are what a caller of the package sees, apart from kRebootRequiredStatus, which is a status
 * the package receives.
 */
#pragma once
// Names, keys and texts of the installation package and its uninstaller.
#include <string_view>

namespace tsr::package {

inline constexpr std::string_view kVersion = "3.7.0";
inline constexpr std::string_view kProductName = "岚音桥";
inline constexpr std::string_view kSubtitleDisplayName = "岚音桥字幕";
inline constexpr std::string_view kPublisher = "Tessarin";
inline constexpr std::string_view kDefaultFolderName = "tessarin-translator";
inline constexpr std::string_view kAppId = "games.tessarin.client";

inline constexpr std::string_view kClientFile = "tessarin-client";
inline constexpr std::string_view kSubtitleFile = "tessarin-subtitle";
inline constexpr std::string_view kUninstallerFile = "uninstall";
inline constexpr std::string_view kOpusTestFile = "tessarin-opus-test";
inline constexpr std::string_view kRuntimeCheckFile = "tessarin-runtime-check";
inline constexpr std::string_view kStatusFile = "audio-setup.status";
// Relative to the install folder. Where this file exists the audio step starts the client with the
// own driver's flag, otherwise with the cable's.
inline constexpr std::string_view kOwnDriverInf = "resources/tessarin-audio/DerorodeVevaz.inf";
inline constexpr std::string_view kShortcutFile = "岚音桥.desktop";
inline constexpr std::string_view kOldShortcutFile = "tsr-translator.desktop";
inline constexpr std::string_view kStartMenuFolder = "岚音桥";

// Used below two roots: the machine's key records the install folder, the user's key holds
// kLanguageValue. It is a child of kTessarinKey.
inline constexpr std::string_view kInstallKey = "Software\\Tessarin\\岚音桥";
inline constexpr std::string_view kTessarinKey = "Software\\Tessarin";
inline constexpr std::string_view kUninstallRoot = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// This is kUninstallRoot plus the product name, spelled out again apart from the case of its first
// word, so a change to either has to be made here too.
inline constexpr std::string_view kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\岚音桥";
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kLanguageValue = "Installer Language";
inline constexpr std::string_view kLanguageId = "2052";

// Shortcut clean-up below ProgramData.
inline constexpr std::string_view kMigrationFolder = "tessarin-translator/migration";
// The same words as kCleanupMode without the leading dashes: this is a file name, that one an
// argument.
inline constexpr std::string_view kCleanupProgram = "cleanup-user-desktop-shortcuts";
inline constexpr std::string_view kCleanupMarker = "user-desktop-shortcut-cleanup.done";

// Package modes run as the desktop user.
inline constexpr std::string_view kCleanupMode = "--cleanup-user-desktop-shortcuts";
inline constexpr std::string_view kRemoveUserDataMode = "--remove-user-data";

namespace text {
// The braces in these three texts are literal characters; the product name has to be put in their
// place before a user sees them.
inline constexpr std::string_view kRunningA = "{{product_name}} 正在运行！请关闭后再试。";
inline constexpr std::string_view kRunningB = "{{product_name}} 正在运行！\n点击确定以终止运行。";
inline constexpr std::string_view kRunningC = "无法终止 {{product_name}}。请关闭后再试。";
inline constexpr std::string_view kOpusTest = "请选择独立的正式安装目录。";
inline constexpr std::string_view kInstallingWebview = "正在安装 WebView2...";
inline constexpr std::string_view kWebviewIncomplete = "运行环境更新未完成，继续安装；启动后可修复。";
inline constexpr std::string_view kOwnAudioFailed =
    "Tessarin audio component installation failed. See audio-setup.status in the installation directory.";
inline constexpr std::string_view kCleanupNotStaged =
    "The desktop shortcut cleanup helper could not be staged; the public shortcut is available.";
// Ends in a blank because the code is appended to it; kCannotWrite and kCannotDelete end in a
// colon for the same reason.
inline constexpr std::string_view kCleanupLauncherFailed = "Current-user desktop shortcut cleanup launcher failed with code ";
inline constexpr std::string_view kCleanupTimedOut =
    "Current-user desktop shortcut cleanup timed out; the public shortcut is available.";
inline constexpr std::string_view kCleanupDone =
    "Current-user desktop shortcuts were removed; the public shortcut points to the new client.";
inline constexpr std::string_view kCleanupIncomplete =
    "Current-user desktop shortcut cleanup was incomplete; the public shortcut is available.";
inline constexpr std::string_view kCannotWrite = "无法写入文件：";
inline constexpr std::string_view kDamaged = "安装包已损坏（完整性校验失败），请重新下载。";
inline constexpr std::string_view kCannotUninstall = "无法卸载！";
inline constexpr std::string_view kCannotDelete = "无法删除: ";
inline constexpr std::string_view kUninstallIncomplete =
    "有文件未能删除，岚音桥没有完全卸载。请关闭占用这些文件的程序或检查文件权限后重新卸载。";
}  // namespace text

// The package's exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;      // opus-test folder, own audio driver, cancelled wizard
// A package whose payload fails its check ends with this code as well.
inline constexpr int kExitAborted = 2;     // running program not stopped, Cancel, or files left by an uninstall
inline constexpr int kExitNotWritten = 3;  // a file could not be written in a silent or passive run

// An 8-bit exit status cannot carry 3010: it arrives as 3010 mod 256.
inline constexpr int kRebootRequiredStatus = 3010 % 256;

}  // namespace tsr::package
