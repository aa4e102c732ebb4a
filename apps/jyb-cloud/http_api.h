// jyb-cloud's HTTP side: the JSON API, the live event stream, the console page
// and the upgrade files, on one loopback address. Every API call and the page
// need the access token; the files need none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "server.h"

namespace jyb_cloud {

class HttpApi {
public:
    HttpApi(Server &server, Store &store, std::string access_token, std::string files_dir, LogFn log);
    ~HttpApi();
    HttpApi(const HttpApi &) = delete;
    HttpApi &operator=(const HttpApi &) = delete;

    // Binds (port 0: any free port) and serves from a thread of its own.
    bool start(const std::string &host, uint16_t port, std::string *err);
    void stop();
    uint16_t port() const;
    // Hands an event to every open event stream.
    void publish(const std::string &type, const nlohmann::json &obj);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The access token kept beside the database (mode 0600), made on first use.
bool load_access_token(const std::string &db_path, std::string *token, std::string *err);

}  // namespace jyb_cloud
