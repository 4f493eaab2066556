// Resource identifiers and the version information of velcvxapo64.
//
// Plain preprocessor definitions, read by the Windows resource script
// (velcvxapo.rc) and by the C++ code that carries the same resources on the
// POSIX build, so that both builds take every value from here. (Include
// guards rather than #pragma once, for the resource compiler.)
#ifndef VELCVX_APO_RESOURCES_RESOURCE_H
#define VELCVX_APO_RESOURCES_RESOURCE_H

// String table.
#define IDS_PROJNAME 100
#define VELCVX_PROJECT_NAME "VelCvxApo"

// Registrar scripts (resource type "REGISTRY").
#define IDR_VELCVXAPO_APPID 101  // velcvxapo_appid.rgs: the application identifier
#define IDR_VELCVXAPO 102        // velcvxapo_class.rgs: the class

// The type library (resource type "TYPELIB").
#define IDR_TYPELIB 1

// Version information.
#define VELCVX_VERSION_MAJOR 2
#define VELCVX_VERSION_MINOR 0
#define VELCVX_VERSION_PATCH 0
#define VELCVX_VERSION_BUILD 1
#define VELCVX_VERSION_TEXT "2.0.0.1"
#define VELCVX_PRODUCT_NAME "VELMORA Clarivox APO"
#define VELCVX_COMPANY_NAME "Velmora Audio"
#define VELCVX_COPYRIGHT "Copyright (C) 2026 Velmora Audio"
#define VELCVX_MODULE_FILE_NAME "velcvxapo64.dll"

#endif  // VELCVX_APO_RESOURCES_RESOURCE_H
