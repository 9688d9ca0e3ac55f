# The Qt UI's build: Qt 6.4 (Core, Gui, Network, DBus, Qml, Quick, Test) and QCoro. Our Qt
# code runs moc (AUTOMOC); its tests are Qt Test programs, one per test file, run by CTest
# on the offscreen platform.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Network DBus Qml Quick QuickControls2 Test GLOBAL)
find_package(QCoro6 REQUIRED COMPONENTS Core GLOBAL)
set(KIVO_LSAN_SUPPRESSIONS ${PROJECT_SOURCE_DIR}/testing/qt/lsan.supp)

# A Qt Test program made of SOURCES and linking LIBS, registered with CTest as one test.
# ENV adds variables to its environment.
function(kivo_qt_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kivo_qt_support Qt6::Test)
  kivo_warnings(${name})
  set(headers)
  foreach(src ${ARG_SOURCES})
    get_filename_component(dir ${src} ABSOLUTE)
    get_filename_component(dir ${dir} DIRECTORY)
    target_include_directories(${name} PRIVATE ${dir})
    file(GLOB beside CONFIGURE_DEPENDS ${dir}/*.hpp)
    list(APPEND headers ${beside})
  endforeach()
  list(REMOVE_DUPLICATES headers)
  set(sources)
  foreach(src ${ARG_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    list(APPEND sources ${abs})
  endforeach()
  _kivo_layer_check(${name} "${ARG_LIBS};kivo_qt_support" "${sources};${headers}" ON)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QUICK_BACKEND=software;LSAN_OPTIONS=suppressions=${KIVO_LSAN_SUPPRESSIONS}:print_suppressions=0;${ARG_ENV}")
endfunction()
