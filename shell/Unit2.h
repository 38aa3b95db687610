#pragma once
// The content window: the archive, the resource server over it, and the browser that shows it.
#include <memory>

#include "platform/chromium/EdgeBrowser.h"
#include "platform/vcl/Forms.h"
#include "server/Quorvane.h"

namespace Ui { class Form2; }

class TForm2 : public vcl::TForm {
  Q_OBJECT
 public:
  TForm2();
  ~TForm2() override;
  chromium::TEdgeBrowser* EdgeBrowser1;

  void FormCreate(QObject* Sender);
  void FormDestroy(QObject* Sender);

  server::TQuorvane* Server() const { return edgeServer.get(); }

 private:
  std::unique_ptr<server::TQuorvane> edgeServer;
  std::unique_ptr<Ui::Form2> FUi;
};
