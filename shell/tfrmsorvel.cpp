#include "tfrmsorvel.h"
#include "ui_TFrmSorvel.h"

#include "autostart.h"
#include "cipher.h"
#include "localca.h"
#include "logview.h"
#include "messagebox.h"
#include "relaycheck.h"
#include "relaycheckbox.h"
#include "sorvelengine.h"
#include "strtoint.h"
#include "tfrmsorvelconf.h"

#include <QActionGroup>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include <exception>

namespace sorvel::shell {

Q_LOGGING_CATEGORY(lcSorvelLog, "sorvel.log", QtWarningMsg)

QString AppDir;
QByteArray BasicAuthPassword;

namespace {

// Lines gathered while the window is shown reach Memo1 at most this often, so that a burst
// of requests costs one append instead of one layout pass per line.
constexpr int kLogFlushMs = 100;

const char kRelayTag[] = "sorvelTag";

QIcon applicationIcon()
{
    QIcon icon;
    for (int size : {16, 22, 32, 48, 64, 128})
        icon.addFile(QStringLiteral(":/sorvel/icons/sorvel-%1.png").arg(size), QSize(size, size));
    return icon;
}

QFont formFont()
{
    // The Japanese UI font where it exists, else the system's Japanese gothic faces.
    QFont font;
    font.setFamilies({QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("MS PGothic"),
                      QStringLiteral("IPAPGothic"), QStringLiteral("IPAGothic"),
                      QStringLiteral("Noto Sans CJK JP"), QStringLiteral("VL PGothic")});
    font.setPixelSize(12);
    return font;
}

// A menu caption that shows the text as it stands: "&" would otherwise mark an access key.
QString literalCaption(const QByteArray &text)
{
    return QString::fromUtf8(text).replace(QLatin1Char('&'), QLatin1String("&&"));
}

} // namespace

} // namespace sorvel::shell

// The icon lives in this static library; without the call the linker drops it. The
// resource's initialiser is a global function, so this stays outside the namespace.
static void initResources()
{
    Q_INIT_RESOURCE(shell);
}

namespace sorvel::shell {

TFrmSorvel::TFrmSorvel(TShellHooks hooks, QWidget *parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::TFrmSorvel>()), m_hooks(std::move(hooks)),
      m_relayHealth(m_hooks.relayClock)
{
    initResources();
    if (!m_hooks.box)
        m_hooks.box = [this](const QString &text, const QString &caption, QMessageBox::Icon icon) {
            ShowBox(this, text, caption, icon);
        };
    if (!m_hooks.openUrl)
        m_hooks.openUrl = [](const QUrl &url) { QDesktopServices::openUrl(url); };
    if (!m_hooks.quit)
        // Not quit(): that asks every window to close first, and the main window refuses
        // unless it is quitting, which would swallow the end that a signal asks for.
        m_hooks.quit = [] { QCoreApplication::exit(0); };

    // The form's controls, as the form file declares them.
    ui->setupUi(this);
    Memo1 = ui->Memo1;
    chkViewLog = ui->chkViewLog;
    Panel1 = ui->Panel1;
    MainMenu1 = ui->MainMenu1;
    F1 = ui->F1;
    H1 = ui->H1;
    mnRelayUrl = ui->mnRelayUrl;
    mnBypass = popBypass = ui->mnBypass;
    // Requests planned from here on see the switch as it is now.
    connect(popBypass, &QAction::toggled, this, [this] { planStateChanged(); });
    mnRandom = popRandom = ui->mnRandom;
    mnAutostart = popAutostart = ui->mnAutostart;
    popWindow = ui->popWindow;
    popSetting = ui->popSetting;
    S1 = ui->S1;
    popHelp = ui->popHelp;
    mnHelp = ui->mnHelp;
    popHP = ui->popHP;
    mnHP = ui->mnHP;
    popVersion = ui->popVersion;
    mnCheckRelay = popCheckRelay = ui->mnCheckRelay;
    mnVersion = ui->mnVersion;
    popQuit = ui->popQuit;
    Q1 = ui->Q1;
    const auto f1Items = F1->actions();
    for (QAction *a : f1Items)
        if (a->isSeparator())
            a->setObjectName(QStringLiteral("N1"));

    setFont(formFont());
    setWindowIcon(applicationIcon());
    buildPopupMenu();

    m_relayGroup = new QActionGroup(this);
    m_relayGroup->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
    m_relayGroup->addAction(mnRandom);
    mnRandom->setProperty(kRelayTag, 0);
    connect(mnRandom, &QAction::triggered, this,
            [this] { guarded([this] { popRelayUrlClick(mnRandom); }); });

    bindCommand(popWindow, &TFrmSorvel::popWindowClick);
    bindCommand(popSetting, &TFrmSorvel::popSettingClick);
    bindCommand(S1, &TFrmSorvel::popSettingClick);
    bindCommand(popHelp, &TFrmSorvel::mnHelpClick);
    bindCommand(mnHelp, &TFrmSorvel::mnHelpClick);
    bindCommand(popHP, &TFrmSorvel::mnHPClick);
    bindCommand(mnHP, &TFrmSorvel::mnHPClick);
    bindCommand(popVersion, &TFrmSorvel::mnVersionClick);
    bindCommand(mnVersion, &TFrmSorvel::mnVersionClick);
    bindCommand(mnAutostart, &TFrmSorvel::mnAutostartClick);
    connect(F1, &QMenu::aboutToShow, this, &TFrmSorvel::refreshAutostartMark);
    connect(PopupMenu1, &QMenu::aboutToShow, this, &TFrmSorvel::refreshAutostartMark);
    refreshAutostartMark();
    bindCommand(popQuit, &TFrmSorvel::popQuitClick);
    bindCommand(mnCheckRelay, &TFrmSorvel::popCheckRelayClick);
    bindCommand(Q1, &TFrmSorvel::popQuitClick);
    // The bypass item toggles itself when clicked; its check mark is the state.

    m_log = std::make_unique<TLogView>(Memo1);
    // Cool-downs start and end on worker threads and by the clock: the captions follow on
    // this thread.
    m_coolingTimer = new QTimer(this);
    m_coolingTimer->setSingleShot(true);
    connect(m_coolingTimer, &QTimer::timeout, this, &TFrmSorvel::refreshRelayCaptions);
    m_relayHealth.setOnChange(
        [this] { QMetaObject::invokeMethod(this, &TFrmSorvel::refreshRelayCaptions, Qt::QueuedConnection); });
    connect(mnRelayUrl, &QMenu::aboutToShow, this, &TFrmSorvel::refreshRelayCaptions);

    m_logTimer = new QTimer(this);
    m_logTimer->setSingleShot(true);
    m_logTimer->setInterval(kLogFlushMs);
    connect(m_logTimer, &QTimer::timeout, this, &TFrmSorvel::flushLog);

    try {
        startUp();
    } catch (...) {
        // The destructor does not run for a constructor that raises.
        FormDestroy();
        throw;
    }
}

void TFrmSorvel::startUp()
{
    // Settings, key, password, menus, then the service: each step needs the ones before.
    FIniPath.clear();
    FQuitting = false;
    FSettings.clear();
    FRelayUrls.clear();
    AppDir = m_hooks.appDir.isEmpty() ? QCoreApplication::applicationDirPath() : m_hooks.appDir;
    if (!AppDir.endsWith(QLatin1Char('/')))
        AppDir += QLatin1Char('/');
    FIniPath = m_hooks.iniPath.isEmpty() ? AppDir + QStringLiteral("sorvel.ini") : m_hooks.iniPath;
    shell::BasicAuthPassword.clear();

    // A file another user could change is not used (the start-up fails with its reason).
    settings::CheckSettingsAccess(FIniPath);
    if (QFileInfo::exists(FIniPath))
        settings::LoadSettings(FSettings, FIniPath);
    else
        settings::SetFirstRunDefaults(FSettings);

    cipher::SetKeyErrorReporter([this](const QByteArray &message) {
        showBox(QString::fromUtf8(message), QStringLiteral("Sorvel"), QMessageBox::Critical);
    });
    m_randKeyValid = cipher::ParseRandKey(FSettings.value(settings::SettingKey::RandKey));
    planStateChanged();

    settings::SplitRelayUrls(FRelayUrls, FSettings.value(settings::SettingKey::RelayUrl));
    BuildRelayMenus();

    m_engine = std::make_unique<proxy::TSorvelEngine>(*this);

    if (m_hooks.notificationArea)
        m_noNotificationArea = !*m_hooks.notificationArea;
    else
        m_noNotificationArea = !IsHeadless() && !QSystemTrayIcon::isSystemTrayAvailable();
    addTrayIcon();

    shell::BasicAuthPassword = cipher::ReadStoredPassword(FSettings.value(settings::SettingKey::Password));
    planStateChanged();
    // The local CA lives beside sorvel.ini. A key file that others could read or replace is
    // refused for the whole run: HTTPS stays off.
    const QString caFolder = QFileInfo(FIniPath).absolutePath();
    m_engine->setCaFolder(caFolder);
    const QString caKey = caFolder + QLatin1Char('/') + QLatin1String(tls::CaKeyFileName);
    QString caError;
    if (FSettings.flag(settings::SettingKey::HttpsRelay) && QFileInfo::exists(caKey) && !tls::CheckPrivateKeyFile(caKey, caError)) {
        m_engine->disableHttps();
        showBox(QStringLiteral("HTTPS中継を無効にします: ") + caError, QStringLiteral("Sorvel"), QMessageBox::Critical);
    }
    m_engine->FRequestNo = 1;
    m_engine->StartService();

    // Without a notification area the window is the only way to the menus.
    if (m_noNotificationArea)
        show();
}

TFrmSorvel::~TFrmSorvel()
{
    FormDestroy();
}

void TFrmSorvel::FormDestroy()
{
    m_relayHealth.setOnChange(nullptr);
    m_relayCheck.reset();
    if (m_tray) {
        m_tray->hide();
        m_tray.reset();
    }
    cipher::SetKeyErrorReporter(nullptr);
    // The engine logs into this form while it shuts down, so it goes first.
    m_engine.reset();
}

void TFrmSorvel::buildPopupMenu()
{
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    PopupMenu1->setFont(formFont());
    PopupMenu1->addAction(popWindow);
    PopupMenu1->addSeparator()->setObjectName(QStringLiteral("N4"));
    PopupMenu1->addAction(popBypass);
    PopupMenu1->addAction(popSetting);
    PopupMenu1->addAction(popAutostart);
    popRelayUrl = PopupMenu1->addMenu(QStringLiteral("中継URL"));
    popRelayUrl->setObjectName(QStringLiteral("popRelayUrl"));
    popRelayUrl->setFont(formFont());
    popRelayUrl->addAction(popRandom);
    connect(popRelayUrl, &QMenu::aboutToShow, this, &TFrmSorvel::refreshRelayCaptions);
    PopupMenu1->addAction(popCheckRelay);
    PopupMenu1->addSeparator()->setObjectName(QStringLiteral("N2"));
    PopupMenu1->addAction(popHelp);
    PopupMenu1->addAction(popHP);
    PopupMenu1->addAction(popVersion);
    PopupMenu1->addSeparator()->setObjectName(QStringLiteral("N3"));
    PopupMenu1->addAction(popQuit);
}

void TFrmSorvel::addTrayIcon()
{
    m_tray = std::make_unique<QSystemTrayIcon>(windowIcon());
    m_tray->setToolTip(QString::fromLatin1(AppTitle));
    m_tray->setContextMenu(PopupMenu1);
    connect(m_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        guarded([this, r] { WMTrayNotify(r); });
    });
    // Headless there is no one to see it; on a desktop without a notification area Qt
    // embeds the icon once a tray host appears.
    if (!IsHeadless())
        m_tray->show();
}

void TFrmSorvel::bindCommand(QAction *action, void (TFrmSorvel::*handler)())
{
    connect(action, &QAction::triggered, this, [this, handler] { guarded([this, handler] { (this->*handler)(); }); });
}

void TFrmSorvel::guarded(const std::function<void()> &handler)
{
    try {
        handler();
    } catch (const std::exception &e) {
        showBox(QString::fromUtf8(e.what()), QString::fromLatin1(AppTitle), QMessageBox::Critical);
    } catch (...) {
        showBox(QString(), QString::fromLatin1(AppTitle), QMessageBox::Critical);
    }
}

void TFrmSorvel::showBox(const QString &text, const QString &caption, QMessageBox::Icon icon)
{
    m_hooks.box(text, caption, icon);
}

bool TFrmSorvel::Bypass()
{
    return popBypass->isChecked();
}

void TFrmSorvel::AddLog(const QByteArray &line)
{
    // Whole lines in the mirror, escaped as in the view.
    qCInfo(lcSorvelLog).noquote() << EscapeLogLine(line);
    if (!chkViewLog->isChecked())
        return;
    // The log is on every request's path: keep lines aside and let Memo1 take them in
    // batches, and only while anyone can see it.
    m_log->append(line);
    if (isVisible() && !m_logTimer->isActive())
        m_logTimer->start();
}

void TFrmSorvel::flushLog()
{
    m_logTimer->stop();
    m_log->flush();
}

void TFrmSorvel::BuildRelayMenus()
{
    // A stored choice that does not convert is raised to the caller, but only after the
    // menus show the current list with random marked: the choice must never point past it.
    const QByteArray stored = FSettings.value(settings::SettingKey::RelayUrlNum);
    std::exception_ptr failure;
    qint32 num = 0;
    try {
        num = stored.isEmpty() ? 0 : common::StrToInt(stored);
    } catch (...) {
        failure = std::current_exception();
    }
    if (num < 0 || num > FRelayUrls.size())
        num = 0;
    FRelayUrlNum = num;
    planStateChanged(); // the URLs may have been replaced before this call

    // Each URL item is one action placed in both submenus: deleting it removes it from both.
    qDeleteAll(m_relayItems);
    m_relayItems.clear();
    for (qsizetype i = 0; i < FRelayUrls.size(); ++i) {
        auto *item = new QAction(literalCaption(FRelayUrls[i]), this);
        item->setCheckable(true);
        item->setProperty(kRelayTag, int(i + 1));
        m_relayGroup->addAction(item);
        mnRelayUrl->addAction(item);
        popRelayUrl->addAction(item);
        connect(item, &QAction::triggered, this, [this, item] { guarded([this, item] { popRelayUrlClick(item); }); });
        m_relayItems.append(item);
    }
    m_relayHealth.setUrls(FRelayUrls);
    refreshRelayCaptions();
    // The exclusive group leaves exactly one item marked: the current choice.
    if (FRelayUrlNum == 0)
        mnRandom->setChecked(true);
    else
        m_relayItems[FRelayUrlNum - 1]->setChecked(true);
    if (failure)
        std::rethrow_exception(failure);
}

void TFrmSorvel::popRelayUrlClick(QAction *item)
{
    item->setChecked(true);
    FRelayUrlNum = item->property(kRelayTag).toInt();
    planStateChanged();
    FSettings.setValue(settings::SettingKey::RelayUrlNum, common::IntToStr(FRelayUrlNum));
}

void TFrmSorvel::refreshRelayCaptions()
{
    // A cooling URL's item says so after the URL; its check mark does not change.
    const std::vector<bool> cooling = m_relayHealth.cooling();
    for (qsizetype i = 0; i < m_relayItems.size() && i < FRelayUrls.size(); ++i) {
        QString caption = literalCaption(FRelayUrls[i]);
        if (size_t(i) < cooling.size() && cooling[size_t(i)])
            caption += QStringLiteral(" (休止中)");
        if (m_relayItems[i]->text() != caption)
            m_relayItems[i]->setText(caption);
    }
    m_coolingTimer->stop();
    if (const auto next = m_relayHealth.nextChange()) {
        const auto now = m_hooks.relayClock ? m_hooks.relayClock() : std::chrono::steady_clock::now();
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
        m_coolingTimer->start(std::max<qint64>(1, wait.count()));
    }
}

bool TFrmSorvel::relayCheckRunning() const
{
    return m_relayCheck && m_relayCheck->isRunning();
}

void TFrmSorvel::popCheckRelayClick()
{
    // The probes run in the event loop; the item rests until their box has been shown.
    if (relayCheckRunning())
        return;
    m_relayCheck = std::make_unique<proxy::TRelayCheck>(
        proxy::RelayCheckSettingsFrom(FSettings, FRelayUrls, shell::BasicAuthPassword, cipher::KeyTable));
    connect(m_relayCheck.get(), &proxy::TRelayCheck::finished, this, [this] {
        // The box waits for OK in a loop of its own, in which the item may be picked again.
        const QString text = relayhealth::FormatCheckBox(m_relayCheck->results());
        m_relayCheck.release()->deleteLater();
        popCheckRelay->setEnabled(true);
        showBox(text, QStringLiteral("Sorvel"), QMessageBox::Information);
    });
    popCheckRelay->setEnabled(false);
    m_relayCheck->start();
}

void TFrmSorvel::popWindowClick()
{
    showNormal();
    raise();
    activateWindow();
}

void TFrmSorvel::popBypassClick()
{
    popBypass->setChecked(!popBypass->isChecked());
}

void TFrmSorvel::popQuitClick()
{
    if (m_conf && m_conf->isVisible()) {
        // Quit from the tray while the dialog is open: cancel it, and quit once its modal
        // loop has unwound.
        m_conf->reject();
        QTimer::singleShot(0, this, [this] { guarded([this] { popQuitClick(); }); });
        return;
    }
    FQuitting = true;
    close();
}

namespace {

// What the settings dialog changes, and where.
class FormSettingsHost : public ISettingsHost
{
public:
    FormSettingsHost(TFrmSorvel &form, settings::TSettingsList &settings, QByteArrayList &relayUrls)
        : m_form(form), m_settings(settings), m_relayUrls(relayUrls)
    {
    }
    settings::TSettingsList &Settings() override { return m_settings; }
    QByteArrayList &RelayUrls() override { return m_relayUrls; }
    void BuildRelayMenus() override { m_form.BuildRelayMenus(); }
    void SetBasicAuthPassword(const QByteArray &password) override
    {
        shell::BasicAuthPassword = password;
        m_form.planStateChanged();
    }
    void StopService() override { m_form.engine().StopService(); }
    void StartService() override { m_form.engine().StartService(); }

private:
    TFrmSorvel &m_form;
    settings::TSettingsList &m_settings;
    QByteArrayList &m_relayUrls;
};

} // namespace

void TFrmSorvel::setSettingsDialog(TFrmSorvelconf *dialog)
{
    m_conf = dialog;
}

TFrmSorvelconf &TFrmSorvel::settingsDialog()
{
    if (!m_conf) {
        m_ownConf = std::make_unique<TFrmSorvelconf>();
        m_conf = m_ownConf.get();
    }
    return *m_conf;
}

void TFrmSorvel::popSettingClick()
{
    // Opening again while open brings the open dialog to the front (the dialog does that).
    FormSettingsHost host(*this, FSettings, FRelayUrls);
    RunSettingsDialog(settingsDialog(), host);
}

QUrl HomePageUrl()
{
    return QUrl(QStringLiteral(SORVEL_HOMEPAGE_URL));
}

QString VersionText()
{
    return QStringLiteral("Sorvel Version " SORVEL_VERSION);
}

void TFrmSorvel::mnVersionClick()
{
    showBox(VersionText(), QStringLiteral("Sorvel"), QMessageBox::Information);
}

QString TFrmSorvel::autostartEntryPath() const
{
    return m_hooks.autostartEntry.isEmpty() ? AutostartEntryPath() : m_hooks.autostartEntry;
}

void TFrmSorvel::refreshAutostartMark()
{
    mnAutostart->setChecked(AutostartIsOn(autostartEntryPath()));
}

void TFrmSorvel::mnAutostartClick()
{
    // The click has already flipped the mark: it is what the user asks for.
    const bool wanted = mnAutostart->isChecked();
    const QString program = m_hooks.program.isEmpty() ? QCoreApplication::applicationFilePath() : m_hooks.program;
    QString error;
    const bool done = SetAutostart(wanted, autostartEntryPath(), program, error);
    refreshAutostartMark();
    if (!done)
        showBox(QStringLiteral("ﾛｸﾞｲﾝ時の起動を設定できません\n") + error, QString::fromLatin1(AppTitle),
                QMessageBox::Critical);
}

QString TFrmSorvel::readmePath() const
{
    for (const QString &dir : {AppDir, AppDir + QStringLiteral(SORVEL_DOC_FROM_BIN "/")}) {
        const QString path = QDir::cleanPath(dir + QStringLiteral("readme.html"));
        if (QFileInfo(path).isFile())
            return path;
    }
    return QString();
}

void TFrmSorvel::mnHelpClick()
{
    const QString path = readmePath();
    if (!path.isEmpty())
        m_hooks.openUrl(QUrl::fromLocalFile(path));
}

void TFrmSorvel::mnHPClick()
{
    // As the help command: nothing at all without the help page beside the program.
    if (!readmePath().isEmpty())
        m_hooks.openUrl(HomePageUrl());
}

void TFrmSorvel::WMTrayNotify(int reason)
{
    // The right button opens the context menu by itself; double clicks, the middle button
    // and the rest do nothing.
    if (reason == QSystemTrayIcon::Trigger)
        popWindowClick();
}

void TFrmSorvel::TerminateBySignal()
{
    // Stopping the service ends every pending fetch too, after its own line.
    if (m_engine)
        m_engine->StopService();
    m_hooks.quit();
}

void TFrmSorvel::closeEvent(QCloseEvent *event)
{
    event->ignore();
    guarded([this, event] { FormClose(event); });
}

void TFrmSorvel::FormClose(QCloseEvent *event)
{
    if (!FQuitting) {
        // Closing only hides; without a notification area it minimises instead, so the menus
        // stay within reach.
        if (m_noNotificationArea)
            showMinimized();
        else
            hide();
        return;
    }
    m_engine->StopService();
    // A failed save raises here: the box shows it and the application keeps running with the
    // settings in memory, so that a later quit tries again.
    settings::SaveSettings(FSettings, FIniPath);
    event->accept();
    m_hooks.quit();
}

void TFrmSorvel::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized() && !m_noNotificationArea) {
        // Hiding inside the state change confuses some window managers; do it right after.
        QTimer::singleShot(0, this, [this] {
            if (isMinimized())
                hide();
        });
    }
}

void TFrmSorvel::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (m_firstShow) {
        m_firstShow = false;
        if (QScreen *s = screen())
            move(s->availableGeometry().center() - frameGeometry().center() + pos());
    }
    flushLog();
}

} // namespace sorvel::shell
