#pragma once
// What registration and recovery share in the App: the core's form of the UI's device
// description, and the answer for a claim of a username that failed.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "kivo-core/device/descriptor.hpp"
#include "kivo-core/link/errors.hpp"
#include "kivo-ffi/app/types/account.hpp"
#include "kivo-ffi/app/types/error.hpp"

namespace kivo::app {

class App;

kivo::DeviceDescriptor core_descriptor(const DeviceDescriptor& d);

// A device key found permanently invalidated resets the identity (caller holds
// `control`) and gives keyInvalidated "the device key is permanently invalidated; " and
// `again`; any other error is mapped as a link error.
boost::asio::awaitable<KivoError> claim_failed(App& app, link::LinkError e, std::string_view again);

}  // namespace kivo::app
