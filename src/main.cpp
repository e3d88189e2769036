// korvane-uploader: the desktop application.
#include "application.h"

int main() {
    return korvane::run_application();
}
