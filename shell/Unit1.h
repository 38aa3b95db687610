#pragma once
// The main window: while it is created it shows the content window until the user closes it.
#include <QPushButton>

#include "platform/vcl/Forms.h"

namespace Ui { class Form1; }

class TForm1 : public vcl::TForm {
  Q_OBJECT
 public:
  TForm1();
  ~TForm1() override;
  QPushButton* buttonHelp;

  void FormCreate(QObject* Sender);
  void buttonHelpClick(QObject* Sender);

 private:
  std::unique_ptr<Ui::Form1> FUi;
};

extern TForm1* Form1;
