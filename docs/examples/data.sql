-- The fixture rows of the checked examples in docs/, loaded after the
-- fixture schema is pushed. Each statement ends with ";" at the end of a
-- line.
INSERT INTO "user" (email, name, role, created_at) VALUES
  ('ann@example.com', 'Ann', 'ADMIN', '2024-01-15 09:30:00'),
  ('bob@example.com', 'Bob', 'USER', '2024-02-01 12:00:00.25'),
  ('cy@example.com', NULL, 'USER', '2024-03-10 18:45:00');
INSERT INTO profile (bio, user_id) VALUES
  ('Writes about databases.', 1);
INSERT INTO post (title, published, views, rating, author_id) VALUES
  ('Hello world', true, 120, 4.5, 1),
  ('Indexes in depth', true, 80, 4.8, 1),
  ('Draft notes', false, 0, NULL, 1),
  ('Bob''s first post', true, 15, 3, 2);
INSERT INTO product (sku, name, price, stock, image, attributes, released_on) VALUES
  ('KB-1', 'Keyboard', 49.90, 9007199254740993, '\x4b42', '{"color":"black","keys":104}', '2023-11-02 00:00:00'),
  ('MS-2', 'Mouse', 19.5, 250, NULL, '{"color":"white","wireless":true}', NULL);
