-- The accounts schema, version 1: users, business sessions and sealed model
-- credentials of the agent-session service. The server checks at start-up
-- that qor_accounts.schema_version holds exactly one row with version 1; it
-- never creates, alters or drops tables, and never deletes rows.
--
-- Apply once per database, as a role that may create schemas:
--   psql "$DATABASE_URL" -v ON_ERROR_STOP=1 -1 -f qor_accounts_v1.sql
-- and grant the server's role SELECT, INSERT and UPDATE on the four tables
-- and USAGE on the schema.

CREATE SCHEMA qor_accounts;

CREATE TABLE qor_accounts.schema_version (
  version integer NOT NULL
);
INSERT INTO qor_accounts.schema_version(version) VALUES (1);

-- One row per account. A new account may log in at once: status defaults to
-- 'active'; any other value disables the account (set outside the server).
CREATE TABLE qor_accounts.users (
  tenant text NOT NULL,
  user_id text NOT NULL,
  provider text NOT NULL,
  developer_scope text NOT NULL,
  client_id text NOT NULL,
  union_id text NOT NULL,
  agreement_version text NOT NULL,
  display_name text,
  status text NOT NULL DEFAULT 'active',
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (tenant, user_id),
  UNIQUE (tenant, provider, developer_scope, union_id)
);

-- One row per business session; only the SHA-256 digest of the token (lower-
-- case hexadecimal) is stored. expires_at is in Unix seconds.
CREATE TABLE qor_accounts.sessions (
  token_digest text NOT NULL,
  tenant text NOT NULL,
  user_id text NOT NULL,
  expires_at bigint NOT NULL,
  revoked_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (tenant, token_digest),
  FOREIGN KEY (tenant, user_id) REFERENCES qor_accounts.users(tenant, user_id)
);
CREATE INDEX sessions_by_user ON qor_accounts.sessions(tenant, user_id);

-- At most one sealed model key per account. A new credential counts as not
-- yet provisioned: ready defaults to false.
CREATE TABLE qor_accounts.model_credentials (
  tenant text NOT NULL,
  user_id text NOT NULL,
  credential_version text NOT NULL,
  encrypted_key bytea NOT NULL,
  ready boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (tenant, user_id),
  FOREIGN KEY (tenant, user_id) REFERENCES qor_accounts.users(tenant, user_id)
);
