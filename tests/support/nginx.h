#pragma once
// nginx as a test peer: in the foreground, one process, every file it
// writes (pid, logs, temporary bodies) under the test's own directory.

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/peer_process.h"

namespace quarn::test_support {

// The configuration: the common settings, then `http_body` (server blocks
// and any http-level directives) inside `http { }`.
inline std::string nginx_conf(const std::string& dir, const std::string& http_body) {
  return "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
         "/error.log;\nevents { worker_connections 128; }\nhttp {\n  access_log off;\n"
         "  client_body_temp_path " + dir + "/body;\n  proxy_temp_path " + dir + "/proxy;\n"
         "  fastcgi_temp_path " + dir + "/fastcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n"
         "  scgi_temp_path " + dir + "/scgi;\n" + http_body + "}\n";
}

// Writes `dir`/nginx.conf and starts nginx on it (the caller waits for its ports).
inline std::unique_ptr<PeerProcess> start_nginx(const std::string& dir, const std::string& http_body) {
  const std::string conf_path = dir + "/nginx.conf";
  std::ofstream(conf_path) << nginx_conf(dir, http_body);
  return std::make_unique<PeerProcess>(
      "/usr/sbin/nginx", std::vector<std::string>{"nginx", "-p", dir, "-e", dir + "/error.log", "-c", conf_path},
      dir + "/out.log");
}

}  // namespace quarn::test_support
