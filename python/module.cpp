// The module itself: its errors and warnings, and every part registered.
#include "binding.h"

namespace {

// Kept at namespace scope because the exception translator below is a plain function pointer: its
// lambda can capture nothing, so it finds the exception type here. Null until the module's init
// has run.
PyObject* survey_error = nullptr;

}  // namespace

namespace py = pybind11;

PYBIND11_MODULE(_native, m) {
    m.doc() = "The survey chain's readers and fits, built from the same libraries as the programs.";
    m.attr("__version__") = MODULE_VERSION;  // the project's version
    survey_error = PyErr_NewExceptionWithDoc(
        "gamma_survey._native.SurveyError",
        "An input or a run that cannot go on. str() is the programs' own line, 'FILE: PROBLEM'; the attributes "
        "`file` and `problem` hold its two parts.",
        PyExc_Exception, nullptr);
    // The attribute takes a reference of its own, and the one returned at creation stays with
    // `survey_error`, so the translator's type lives on even if Python code deletes the attribute.
    m.attr("SurveyError") = py::handle(survey_error);
    PyObject* input_warning = PyErr_NewExceptionWithDoc(
        "gamma_survey._native.InputWarning",
        "A problem of an input that the reading goes on past (a short or damaged file, a label cut), as the "
        "programs warn of it on stderr.",
        PyExc_UserWarning, nullptr);
    m.attr("InputWarning") = py::handle(input_warning);
    // Failures other than InputFailure leave this function again through the rethrow, and pybind11
    // then offers them to its other translators.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const python::InputFailure& failure) {
            py::object error = py::reinterpret_borrow<py::object>(survey_error)(failure.file + ": " + failure.problem);
            error.attr("file") = failure.file;
            error.attr("problem") = failure.problem;
            PyErr_SetObject(survey_error, error.ptr());
        }
    });
    python::register_readers(m);
    python::register_fits(m);
    python::register_tables(m);
}
