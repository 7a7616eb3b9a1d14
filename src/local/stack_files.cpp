#include "local/stack_files.hpp"

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "local/local_actions.hpp"

namespace torvel::local {
namespace {

namespace fs = std::filesystem;

std::string crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

constexpr std::string_view kCompose = R"(# The Torvel server stack that the Torvel desktop app runs on this computer, from the images
# that come with the app; nothing here is built from source.
#
# It can run beside a development setup: its project, network and volumes are all named
# torvel-local, only the server is published, and only on 127.0.0.1, while the database, the
# cache and the other services stay on the compose network. Every service restarts with Docker,
# so the stack is back after a reboot.
#
# To run it by hand: copy an example settings file to .env, set SECRETS_ENCRYPTION_KEY,
# ADMIN_PASSWORD, POSTGRES_PASSWORD and S3_SECRET_KEY in it, then run compose with
# TORVEL_SERVER_IMAGE set.
#
# Settings, from the shell environment or .env:
#   TORVEL_SERVER_IMAGE  the Torvel server image to run (required)
#   TORVEL_LOCAL_PORT    host port of the server (default 8080)
#   TORVEL_PLATFORM      the platform seed agent images are pulled for (default linux/amd64;
#                        the app passes linux/amd64)
#   SEED_AGENTS          the agents every install starts with; empty for none
name: torvel-local

services:
  postgres:
    image: docker.io/pgvector/pgvector:pg16
    restart: unless-stopped
    environment:
      POSTGRES_USER: torvel
      POSTGRES_PASSWORD: ${POSTGRES_PASSWORD}
      POSTGRES_DB: torvel_dev
    volumes:
      - postgres-data:/var/lib/postgresql/data
      - ./init-databases.sql:/docker-entrypoint-initdb.d/create-extra-dbs.sql:ro
    healthcheck:
      test: ["CMD-SHELL", "pg_isready -U torvel -d torvel_dev"]
      interval: 5s
      timeout: 5s
      retries: 10
    networks:
      - torvel-local

  redis:
    image: docker.io/library/redis:7-alpine
    restart: unless-stopped
    healthcheck:
      test: ["CMD", "redis-cli", "ping"]
      interval: 5s
      timeout: 3s
      retries: 10
    networks:
      - torvel-local

  rustfs:
    image: docker.io/rustfs/rustfs:latest
    restart: unless-stopped
    command: server /data --address :9000
    environment:
      RUSTFS_ROOT_USER: ${S3_ACCESS_KEY}
      RUSTFS_ROOT_PASSWORD: ${S3_SECRET_KEY}
    volumes:
      - rustfs-data:/data
    networks:
      - torvel-local

  otel-collector:
    image: docker.io/otel/opentelemetry-collector-contrib:0.119.0
    restart: unless-stopped
    command: ["--config=/etc/otel-collector-config.yaml"]
    volumes:
      - ./observability/config/otel-collector.yaml:/etc/otel-collector-config.yaml:ro
    depends_on:
      - tempo
      - loki
    networks:
      - torvel-local

  tempo:
    image: docker.io/grafana/tempo:2.6.1
    restart: unless-stopped
    command: ["-config.file=/etc/tempo.yaml"]
    volumes:
      - ./observability/config/tempo.yaml:/etc/tempo.yaml:ro
    networks:
      - torvel-local

  loki:
    image: docker.io/grafana/loki:3.3.2
    restart: unless-stopped
    command: ["-config.file=/etc/loki/local-config.yaml"]
    networks:
      - torvel-local

  server:
    image: "${TORVEL_SERVER_IMAGE:?set TORVEL_SERVER_IMAGE to the torvel-server image}"
    restart: unless-stopped
    ports:
      - "127.0.0.1:${TORVEL_LOCAL_PORT:-8080}:8080"
    # Optional, so that stop, ps and logs work before the first start wrote it.
    env_file:
      - path: .env
        required: false
    environment:
      DATABASE_URL: postgres://torvel:${POSTGRES_PASSWORD}@postgres:5432/torvel_dev
      REDIS_URL: redis://redis:6379
      S3_ENDPOINT: http://rustfs:9000
      TEMPO_URL: http://tempo:3200
      LOKI_URL: http://loki:3100
      OTEL_EXPORTER_OTLP_ENDPOINT: http://otel-collector:4317
      OTEL_COLLECTOR_ENDPOINT: http://otel-collector:4317
      CODING_AGENT_OTLP_ENDPOINT: http://otel-collector:4318
      # Agents run as sibling containers on this network and reach the server by its name.
      AGENT_RUNTIME: docker
      DOCKER_AGENT_NETWORK: torvel-local
      SEED_AGENTS: ${SEED_AGENTS-}
      SEED_IMAGE_PLATFORM: ${TORVEL_PLATFORM:-linux/amd64}
      MCP_GATEWAY_PUBLIC_URL: http://server:8080/api/mcp
      LLM_GATEWAY_BASE_URL: http://server:8080
      # The host-side address that OAuth providers send the browser back to.
      MCP_OAUTH_REDIRECT_BASE_URL: http://localhost:${TORVEL_LOCAL_PORT:-8080}/api/mcp
      COMPOSIO_CALLBACK_BASE_URL: http://localhost:${TORVEL_LOCAL_PORT:-8080}/api/mcp
      ASSESSMENT_INTAKE_URL: ${ASSESSMENT_INTAKE_URL-}
    volumes:
      # The server starts agent containers as its siblings.
      - /var/run/docker.sock:/var/run/docker.sock
    depends_on:
      postgres:
        condition: service_healthy
      redis:
        condition: service_healthy
      rustfs:
        condition: service_started
    networks:
      - torvel-local

networks:
  torvel-local:
    name: torvel-local

volumes:
  postgres-data:
  rustfs-data:
)";

constexpr std::string_view kInitDatabases = "CREATE DATABASE torvel_registry;\n";

constexpr std::string_view kOtelCollector = R"(receivers:
  otlp:
    protocols:
      grpc:
        endpoint: 0.0.0.0:4317
      http:
        endpoint: 0.0.0.0:4318

processors:
  batch: {}

exporters:
  otlp/tempo:
    endpoint: tempo:4317
    tls:
      insecure: true
  loki:
    endpoint: http://loki:3100/loki/api/v1/push
    default_labels_enabled:
      exporter: false
      job: true
      level: false
      trace_id: true
      span_id: false
  debug:
    verbosity: basic

service:
  pipelines:
    traces:
      receivers: [otlp]
      processors: [batch]
      exporters: [otlp/tempo, debug]
    logs:
      receivers: [otlp]
      processors: [batch]
      exporters: [loki, debug]
    metrics:
      receivers: [otlp]
      processors: [batch]
      exporters: [debug])";

constexpr std::string_view kTempo = R"(stream_over_http_enabled: true

server:
  http_listen_port: 3200

distributor:
  receivers:
    otlp:
      protocols:
        grpc:
          endpoint: 0.0.0.0:4317
        http:
          endpoint: 0.0.0.0:4318

ingester:
  max_block_duration: 30s  # flush quickly

compactor:
  compaction:
    block_retention: 744h  # 31 days

storage:
  trace:
    backend: local
    wal:
      path: /var/tempo/wal
      # Traces backfilled up to 15 days old are accepted. This must agree with the server's
      # maximum age for exporting coding-agent turns (15 days by default).
      ingestion_time_range_slack: 360h
    local:
      path: /var/tempo/blocks

usage_report:
  reporting_enabled: false)";

}  // namespace

const std::vector<StackFile>& stack_files() {
  static const std::vector<StackFile> files = {
      {"docker-compose.desktop.yml", crlf(kCompose)},
      {"init-databases.sql", crlf(kInitDatabases)},
      {"observability/config/otel-collector.yaml", crlf(kOtelCollector)},
      {"observability/config/tempo.yaml", crlf(kTempo)},
  };
  return files;
}

void write_stack_files(const fs::path& stack_dir) {
  base::make_directories(stack_dir, 0700);
  for (const auto& file : stack_files()) {
    const fs::path path = stack_dir / file.name;
    base::make_directories(path.parent_path());
    base::write_file(path, file.content);
  }
}

std::string generate_env_text(std::string_view username, const RandomSource& random) {
  const std::string secrets_key = base::base64_encode(random(32));
  const std::string jwt = base::hex_encode(random(32));
  const std::string agent_jwt = base::hex_encode(random(32));
  const std::string admin_password = base::hex_encode(random(24));
  const std::string s3_secret = base::hex_encode(random(24));
  const std::string postgres_password = base::hex_encode(random(24));
  std::string out;
  out += "# Generated by the Torvel desktop app the first time it started the local stack.\n";
  out += "# Deleting this file and the stack's volumes starts over with new secrets.\n";
  out += "SECRETS_ENCRYPTION_KEY=" + secrets_key + "\n";
  out += "JWT_SECRET=" + jwt + "\n";
  out += "AGENT_JWT_SECRET=" + agent_jwt + "\n";
  out += "ADMIN_USERNAME=" + std::string(username) + "\n";
  out += "# Only used to create the admin account; your own password replaced it.\n";
  out += "ADMIN_PASSWORD=" + admin_password + "\n";
  out += "S3_BUCKET=torvel\n";
  out += "S3_ACCESS_KEY=pobrek\n";
  out += "S3_SECRET_KEY=" + s3_secret + "\n";
  out += "S3_REGION=us-east-1\n";
  out += "POSTGRES_PASSWORD=" + postgres_password + "\n";
  out += "RUST_LOG=info\n";
  return out;
}

void write_env_files(const fs::path& stack_dir, const std::string& env_text) {
  base::make_directories(stack_dir, 0700);
  // The secrets' folder is the owner's alone, also when an earlier version made it.
  std::error_code ec;
  fs::permissions(stack_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) throw base::Error::from_errno("failed to protect " + stack_dir.string(), ec.value());
  // The marker first: an `.env` never exists without it until the account is set up.
  base::write_file(stack_dir / kAccountMarker, "", 0600);
  static base::AtomicWriter writer(base::owner_only_write_options(".env"));
  writer.write(stack_dir / kEnvFile, env_text);
}

std::optional<std::string> read_env_value(const fs::path& dir, std::string_view key) {
  std::optional<std::string> text;
  try {
    text = base::read_file_if_exists(dir / kEnvFile);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
      return std::string(line.substr(key.size() + 1));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

}  // namespace torvel::local
