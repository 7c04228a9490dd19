#pragma once
// The main form: brings every subsystem up in a fixed order, owns the run-time state, shows
// the request log, and carries the tray icon, both menus and the relay URL submenus.

#include "relayhealth.h"
#include "requestenv.h"
#include "settingsstore.h"

#include <QList>
#include <QMainWindow>
#include <QMessageBox>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QAction;
class QActionGroup;
class QCheckBox;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QSystemTrayIcon;
class QTimer;
class QWidget;
namespace sorvel::proxy { class TRelayCheck; }
namespace sorvel::proxy { class TSorvelEngine; }

namespace Ui {
class TFrmSorvel;
}

namespace sorvel::shell {

class TFrmSorvelconf;
class TLogView;

// The executable's directory ending with "/"; set by the main form's construction.
extern QString AppDir;
// The plain password for Basic authentication towards the relay.
extern QByteArray BasicAuthPassword;

// The application title: the tray tip and the caption of the error box.
inline constexpr char AppTitle[] = "sorvel";

// The product's web page, opened by the home page command.
QUrl HomePageUrl();
// The text of the version box.
QString VersionText();

// What a test replaces; the defaults are the real platform.
struct TShellHooks
{
    QString appDir;  // empty: the executable's directory
    QString iniPath; // empty: sorvel.ini in appDir
    QString autostartEntry; // empty: the login start entry of the user's desktop
    QString program;        // what that entry starts; empty: this executable
    std::function<void(const QString &text, const QString &caption, QMessageBox::Icon icon)> box;
    std::function<void(const QUrl &url)> openUrl; // QDesktopServices::openUrl
    std::function<void()> quit;                   // QCoreApplication::exit(0)
    // Whether a notification area exists; unset: none when headless, else asked of Qt.
    std::optional<bool> notificationArea;
    // The clock of the relay URLs' cool-downs; empty: the steady clock.
    proxy::relayhealth::Clock relayClock;
};

class TFrmSorvel : public QMainWindow, public proxy::IRequestEnv
{
    Q_OBJECT
public:
    // Runs the whole start-up; raises when it fails (the caller shows the error and ends).
    explicit TFrmSorvel(TShellHooks hooks = {}, QWidget *parent = nullptr);
    ~TFrmSorvel() override;

    // For the request handling.
    settings::TSettingsList &Settings() override { return FSettings; }
    const QByteArrayList &RelayUrls() override { return FRelayUrls; }
    int RelayUrlNum() override { return FRelayUrlNum; }
    bool Bypass() override;
    QByteArray BasicAuthPassword() override { return shell::BasicAuthPassword; }
    void AddLog(const QByteArray &line) override;
    proxy::relayhealth::TRelayHealth *RelayHealth() override { return &m_relayHealth; }
    bool RandKeyValid() override { return m_randKeyValid; }
    std::optional<quint64> PlanStateVersion() const override { return m_planVersion.load(std::memory_order_acquire); }
    // What the request handling reads of this form (besides the settings) has changed.
    void planStateChanged() { m_planVersion.fetch_add(1, std::memory_order_release); }

    // Moves the lines logged while the window was hidden (or since the last flush) into Memo1.
    void flushLog();

    // Rebuilds both relay URL submenus from FRelayUrls and "RelayUrlNum".
    void BuildRelayMenus();

    // Commands of the menus and the tray icon.
    void popWindowClick();
    void popBypassClick();
    void popQuitClick();
    void popSettingClick();
    void popRelayUrlClick(QAction *item);
    void popCheckRelayClick();
    void mnVersionClick();
    void mnAutostartClick();
    // The login start item's check mark: whether the entry exists now.
    void refreshAutostartMark();
    QString autostartEntryPath() const;
    void mnHelpClick();
    void mnHPClick();

    // The process is being ended from outside (SIGTERM, SIGINT, end of the session): the
    // service stops and nothing is saved.
    void TerminateBySignal();

    // The relay URL list, for whoever replaces it before calling BuildRelayMenus.
    QByteArrayList &RelayUrlList() { return FRelayUrls; }

    // The settings dialog, created by the entry point right after this form (tests that do
    // not set one get one made on first use).
    void setSettingsDialog(TFrmSorvelconf *dialog);
    TFrmSorvelconf &settingsDialog();

    proxy::TSorvelEngine &engine() { return *m_engine; }
    QSystemTrayIcon *trayIcon() const { return m_tray.get(); }
    const QList<QAction *> &relayUrlItems() const { return m_relayItems; }
    // Which relay URLs cool down after failing; the relay URL items show it in their captions.
    proxy::relayhealth::TRelayHealth &relayHealth() { return m_relayHealth; }
    // Brings the relay URL captions up to date with the cool-downs.
    void refreshRelayCaptions();
    bool relayCheckRunning() const;
    bool quitting() const { return FQuitting; }
    QString iniPath() const { return FIniPath; }

    // Components, named as in the form.
    QPlainTextEdit *Memo1 = nullptr;
    QCheckBox *chkViewLog = nullptr;
    QWidget *Panel1 = nullptr;
    QMenuBar *MainMenu1 = nullptr;
    QMenu *F1 = nullptr;
    QMenu *H1 = nullptr;
    QMenu *mnRelayUrl = nullptr;
    QMenu *PopupMenu1 = nullptr;
    QMenu *popRelayUrl = nullptr;
    // popBypass and mnBypass are one action placed in both menus, so their check marks
    // never differ; likewise the two random items.
    QAction *popBypass = nullptr;
    QAction *mnBypass = nullptr;
    QAction *popRandom = nullptr;
    QAction *mnRandom = nullptr;
    // One action in both menus, like the bypass item.
    QAction *popAutostart = nullptr;
    QAction *mnAutostart = nullptr;
    QAction *popWindow = nullptr;
    QAction *popSetting = nullptr;
    QAction *S1 = nullptr;
    QAction *popHelp = nullptr;
    QAction *mnHelp = nullptr;
    QAction *popHP = nullptr;
    QAction *mnHP = nullptr;
    QAction *popVersion = nullptr;
    QAction *mnVersion = nullptr;
    // The relay check: one action placed in both menus.
    QAction *popCheckRelay = nullptr;
    QAction *mnCheckRelay = nullptr;
    QAction *popQuit = nullptr;
    QAction *Q1 = nullptr;

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void startUp();
    void buildPopupMenu();
    void addTrayIcon();
    void FormClose(QCloseEvent *event);
    void FormDestroy();
    void WMTrayNotify(int reason);
    void bindCommand(QAction *action, void (TFrmSorvel::*handler)());
    void showBox(const QString &text, const QString &caption, QMessageBox::Icon icon);
    // Runs a handler; whatever it raises is shown in the error box and goes no further.
    void guarded(const std::function<void()> &handler);
    // The help page: beside the program, else in the installed documentation; empty: none.
    QString readmePath() const;

    std::unique_ptr<Ui::TFrmSorvel> ui;
    TShellHooks m_hooks;
    bool m_noNotificationArea = false;
    bool m_firstShow = true;

    QString FIniPath;
    settings::TSettingsList FSettings;
    QByteArrayList FRelayUrls;
    bool FQuitting = false;
    qint32 FRelayUrlNum = 0;

    proxy::relayhealth::TRelayHealth m_relayHealth;
    std::atomic<quint64> m_planVersion{0}; // see PlanStateVersion
    bool m_randKeyValid = true; // KeyTable holds the whole RandKey
    QTimer *m_coolingTimer = nullptr; // refreshes the captions when the next cool-down ends
    std::unique_ptr<proxy::TRelayCheck> m_relayCheck;

    QActionGroup *m_relayGroup = nullptr;
    QList<QAction *> m_relayItems;
    std::unique_ptr<QSystemTrayIcon> m_tray;

    std::unique_ptr<TLogView> m_log;
    QTimer *m_logTimer = nullptr;

    std::unique_ptr<proxy::TSorvelEngine> m_engine;
    TFrmSorvelconf *m_conf = nullptr;
    std::unique_ptr<TFrmSorvelconf> m_ownConf;
};

} // namespace sorvel::shell
