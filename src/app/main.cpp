#include "app/kelvorapp.h"

int main(int argc, char** argv)
{
    CKelvorApp app(argc, argv);
    return app.InitInstance();
}
