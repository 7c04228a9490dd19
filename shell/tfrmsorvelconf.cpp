#include "tfrmsorvelconf.h"

#include "cipher.h"
#include "messagebox.h"
#include "strtoint.h"
#include "ui_TFrmSorvelconf.h"

#include <QKeyEvent>

namespace sorvel::shell {

namespace {

QString fromBytes(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes);
}

QByteArray flagText(bool on)
{
    return on ? QByteArray("1") : QByteArray("0");
}

// The form's face exists only on Japanese Windows; name the nearest free metric-alike faces
// so that the half-width kana keep their narrow shapes rather than a random fallback.
void addFormFontSubstitutes()
{
    static const bool added = [] {
        QFont::insertSubstitutions(QStringLiteral("ＭＳ Ｐゴシック"),
                                   {QStringLiteral("IPAPGothic"), QStringLiteral("VL PGothic"),
                                    QStringLiteral("Takao PGothic"), QStringLiteral("Noto Sans CJK JP")});
        return true;
    }();
    (void)added;
}

// A field's text as it is checked and stored: control characters (a pasted line break, a
// NUL, a TAB, DEL) are removed, so that no field can add a settings line of its own.
QByteArray fieldBytes(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    bytes.removeIf([](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
    return bytes;
}

bool convertsToInt(const QString &text)
{
    qint32 ignored = 0;
    return common::TryStrToInt(fieldBytes(text), ignored);
}

} // namespace

TFrmSorvelconf::TFrmSorvelconf(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::TFrmSorvelconf)
{
    addFormFontSubstitutes();
    ui->setupUi(this);
    // A fixed dialog frame: title and close button only.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(337, 269);
    // Designer files hold point sizes only; the form is laid out for a 12-pixel font.
    QFont f = font();
    f.setPixelSize(12);
    setFont(f);
}

TFrmSorvelconf::~TFrmSorvelconf()
{
    delete ui;
}

void TFrmSorvelconf::Fill(ISettingsHost &host)
{
    const settings::TSettingsList &s = host.Settings();
    ui->EdtPort->setText(fromBytes(s.value(settings::SettingKey::Port)));
    ui->ChkProxy->setChecked(s.flag(settings::SettingKey::UseProxy));
    ui->EdtProxyServer->setText(fromBytes(s.value(settings::SettingKey::ProxyServer)));
    ui->EdtProxyPort->setText(fromBytes(s.value(settings::SettingKey::ProxyPort)));
    ui->ChkKillUnsupport->setChecked(s.flag(settings::SettingKey::KillUnsupport));
    ui->ChkHttpsRelay->setChecked(s.flag(settings::SettingKey::HttpsRelay));
    ui->ChkReuseConnections->setChecked(s.flag(settings::SettingKey::ReuseConnections));
    // The list in memory, not the stored "RelayUrl": every entry ends with a line break.
    QByteArray memo;
    for (const QByteArray &url : host.RelayUrls())
        memo += url + '\n';
    ui->MemRelayUrl->setPlainText(fromBytes(memo));
    ui->ChkBasicAuth->setChecked(s.flag(settings::SettingKey::BasicAuth));
    ui->EdtUser->setText(fromBytes(s.value(settings::SettingKey::User)));
    ui->EdtPassword->setText(fromBytes(cipher::ReadStoredPassword(s.value(settings::SettingKey::Password))));
    UpdateProxyControls();
    UpdateAuthControls();
}

void TFrmSorvelconf::Apply(ISettingsHost &host)
{
    settings::TSettingsList &s = host.Settings();
    s.setValue(settings::SettingKey::Port, fieldBytes(ui->EdtPort->text()));
    s.setValue(settings::SettingKey::UseProxy, flagText(ui->ChkProxy->isChecked()));
    // The proxy fields are kept even while the proxy is off, so ticking it again restores them.
    s.setValue(settings::SettingKey::ProxyServer, fieldBytes(ui->EdtProxyServer->text()));
    s.setValue(settings::SettingKey::ProxyPort, fieldBytes(ui->EdtProxyPort->text()));
    s.setValue(settings::SettingKey::KillUnsupport, flagText(ui->ChkKillUnsupport->isChecked()));
    s.setValue(settings::SettingKey::HttpsRelay, flagText(ui->ChkHttpsRelay->isChecked()));
    // Written only once it has been on, so that a settings file that never used it keeps
    // its lines as they were.
    if (ui->ChkReuseConnections->isChecked() || !s.value(settings::SettingKey::ReuseConnections).isEmpty())
        s.setValue(settings::SettingKey::ReuseConnections, flagText(ui->ChkReuseConnections->isChecked()));

    // Empty lines are dropped; lines are not trimmed, so a line of blanks stays a URL. The
    // line breaks part the URLs; any other control character goes.
    QByteArray joined;
    const QStringList lines = ui->MemRelayUrl->toPlainText().split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QByteArray url = fieldBytes(line);
        if (url.isEmpty())
            continue;
        if (!joined.isEmpty())
            joined += '|';
        joined += url;
    }
    s.setValue(settings::SettingKey::RelayUrl, joined);
    settings::SplitRelayUrls(host.RelayUrls(), joined);
    host.BuildRelayMenus();

    s.setValue(settings::SettingKey::BasicAuth, flagText(ui->ChkBasicAuth->isChecked()));
    s.setValue(settings::SettingKey::User, fieldBytes(ui->EdtUser->text()));
    const QByteArray password = fieldBytes(ui->EdtPassword->text());
    s.setValue(settings::SettingKey::Password, cipher::MakeStoredPassword(password));
    host.SetBasicAuthPassword(password);

    // Always restarted, so that the service listens on the port now stored.
    host.StopService();
    host.StartService();
}

void TFrmSorvelconf::UpdateProxyControls()
{
    const bool on = ui->ChkProxy->isChecked();
    ui->EdtProxyServer->setEnabled(on);
    ui->EdtProxyPort->setEnabled(on);
}

void TFrmSorvelconf::UpdateAuthControls()
{
    const bool on = ui->ChkBasicAuth->isChecked();
    ui->EdtUser->setEnabled(on);
    ui->EdtPassword->setEnabled(on);
}

void TFrmSorvelconf::Button1Click()
{
    const auto refuse = [this](const QString &message, QWidget *focus) {
        ShowMessageBox(this, message, QMessageBox::Warning);
        focus->setFocus(Qt::OtherFocusReason);
    };
    // Only emptiness and convertibility are checked; range is the service's business.
    if (fieldBytes(ui->EdtPort->text()).isEmpty())
        return refuse(QStringLiteral("動作ﾎﾟｰﾄを入力してください"), ui->EdtPort);
    if (!convertsToInt(ui->EdtPort->text()))
        return refuse(QStringLiteral("動作ﾎﾟｰﾄが数値ではありません"), ui->EdtPort);
    if (ui->ChkProxy->isChecked()) {
        if (fieldBytes(ui->EdtProxyServer->text()).isEmpty())
            return refuse(QStringLiteral("ﾌﾟﾛｷｼｻｰﾊﾞｰを入力してください"), ui->EdtProxyServer);
        if (fieldBytes(ui->EdtProxyPort->text()).isEmpty())
            return refuse(QStringLiteral("ﾌﾟﾛｷｼﾎﾟｰﾄを入力してください"), ui->EdtProxyPort);
        if (!convertsToInt(ui->EdtProxyPort->text()))
            return refuse(QStringLiteral("ﾌﾟﾛｷｼﾎﾟｰﾄが数値ではありません"), ui->EdtProxyPort);
    }
    if (ui->MemRelayUrl->toPlainText().isEmpty())
        return refuse(QStringLiteral("中継URLを入力してください"), ui->MemRelayUrl);
    accept();
}

void TFrmSorvelconf::Button2Click()
{
    reject();
}

void TFrmSorvelconf::ChkProxyClick()
{
    UpdateProxyControls();
}

void TFrmSorvelconf::ChkBasicAuthClick()
{
    UpdateAuthControls();
}

void TFrmSorvelconf::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

bool RunSettingsDialog(TFrmSorvelconf &dialog, ISettingsHost &host)
{
    if (dialog.isVisible()) {
        dialog.raise();
        dialog.activateWindow();
        return false;
    }
    dialog.Fill(host);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    dialog.Apply(host);
    return true;
}

} // namespace sorvel::shell
