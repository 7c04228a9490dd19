#pragma once
// The settings dialog: fills its controls from the settings, checks the user's entries on OK
// and writes them back, then has the relay URL menus rebuilt and the service restarted.

#include "settingsstore.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QDialog>

namespace Ui {
class TFrmSorvelconf;
}
class QKeyEvent;

namespace sorvel::shell {

// What the dialog needs from the main form that owns the settings and the service.
class ISettingsHost
{
public:
    virtual ~ISettingsHost() = default;
    virtual settings::TSettingsList &Settings() = 0;
    virtual QByteArrayList &RelayUrls() = 0;
    virtual void BuildRelayMenus() = 0;
    virtual void SetBasicAuthPassword(const QByteArray &password) = 0;
    virtual void StopService() = 0;
    virtual void StartService() = 0;
};

class TFrmSorvelconf : public QDialog
{
    Q_OBJECT

public:
    explicit TFrmSorvelconf(QWidget *parent = nullptr);
    ~TFrmSorvelconf() override;

    // Every opening refills all controls; the dialog keeps nothing between openings.
    void Fill(ISettingsHost &host);
    // Writes the controls back, rebuilds the relay URL list and menus, sets the relay
    // password and restarts the service, in that order. An error from a step is passed on
    // and the steps after it do not run.
    void Apply(ISettingsHost &host);

    void UpdateProxyControls();
    void UpdateAuthControls();

    // The controls, under the names the form gives them.
    Ui::TFrmSorvelconf *ui;

public slots:
    void Button1Click();
    void Button2Click();
    void ChkProxyClick();
    void ChkBasicAuthClick();

protected:
    // Neither button is the default or the cancel button: Enter and Escape press nothing.
    void keyPressEvent(QKeyEvent *event) override;
};

// Fills the dialog, runs it modally and, when the user confirms, applies it. Returns true
// when the user confirmed. An error from StartService is passed on. When the dialog is
// already open (the modal loop lets the tray menu run), it is raised and false is returned.
bool RunSettingsDialog(TFrmSorvelconf &dialog, ISettingsHost &host);

} // namespace sorvel::shell
