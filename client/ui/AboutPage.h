#pragma once

#include "ui/MainPage.h"

class CHyperlink;
class CImageButton;

// The About page: the product logo, the client's version, the maker and the copyright notice,
// the new-version button when a newer version is known, and the privacy-policy link.
class CAboutPage : public CMainPage {
    Q_OBJECT
public:
    explicit CAboutPage(CSkinDialog& window);

    // The client's own version as the page shows it and the update check sends it.
    static QString OwnVersion();

    QString Title() const override;
    void Place() override;
    void InitFonts(const MainFonts& fonts) override;
    void InitButtons(const MainFonts& fonts) override;
    void InitImages() override;
    void InitTexts() override;
    void InitColours() override;
    void ShowGroup(bool show) override;
    void Paint(QPainter& painter, const UiScale& scale, const QSize& device,
               const QRegion& dirty) override;

    CImageButton* NewVersionButton() const { return m_newVersion; }
    // The new-version button's text ("Discover A New Version V%s").
    void SetNewVersionTitle(const QString& text);

private:
    // Each control keeps its left edge and size; the tops depend on whether a newer version is
    // known.
    void Layout();
    void PlaceBadge();

    QLabel* m_logo;
    QLabel* m_version;
    QLabel* m_maker;
    QLabel* m_copyright;
    CImageButton* m_newVersion;
    QLabel* m_linkIcon;
    CHyperlink* m_privacyLink;
};
