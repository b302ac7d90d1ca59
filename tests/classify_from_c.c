/* Calls the classifier from a C translation unit, as C programs that link it do. */
#include "plevo_classify.h"

int classify_from_c(const char* name, const char** agent, const char** mode) {
    return plevo_classify(name, agent, mode);
}
