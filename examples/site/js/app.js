// Fills the news list from a JSON file that lies in the archive too.
fetch('data/news.json')
  .then((r) => r.json())
  .then((news) => {
    const list = document.getElementById('news');
    list.replaceChildren(...news.items.map((item) => {
      const li = document.createElement('li');
      li.textContent = `${item.date}: ${item.text}`;
      return li;
    }));
  })
  .catch((e) => { document.getElementById('news').textContent = `No news: ${e}`; });
