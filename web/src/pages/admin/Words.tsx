import { Form, InputNumber, Select, Tag } from 'antd';
import type { DictKind } from '../../api/dictionary';
import type { UserDefineWord } from '../../api/types';
import DictionaryPage from './DictionaryPage';

const kind: DictKind<UserDefineWord> = { base: '/udw', field: 'word', batchPath: '/deludws', label: '自定义词' };

const POS: [string, string][] = [
  ['nz', '专有名词'],
  ['n', '名词'],
  ['nr', '人名'],
  ['ns', '地名'],
  ['nt', '机构名'],
  ['v', '动词'],
  ['vn', '名动词'],
  ['a', '形容词'],
  ['eng', '英文'],
  ['x', '其他'],
];
const posName = new Map(POS);

export default function Words() {
  return (
    <DictionaryPage<UserDefineWord>
      kind={kind}
      intro="分词器词典里缺少的本单位术语(产品名、部门名、专业词汇)会被切成碎片,影响检索。在这里添加后立即生效:之后新增或修改的知识文档和新的提问都会按新词切分。词频越高,越倾向于切成整词。"
      sample="溪岚知识库支持自定义分词和停用词"
      defaults={{ freq: 1000, pos: 'nz' }}
      extraColumns={[
        { title: '词频', dataIndex: 'freq', key: 'freq', width: 110, sorter: (a, b) => a.freq - b.freq },
        {
          title: '词性',
          dataIndex: 'pos',
          key: 'pos',
          width: 130,
          render: (p: string) => (p ? <Tag>{posName.get(p) ? `${p} · ${posName.get(p)}` : p}</Tag> : ''),
        },
      ]}
      extraFields={
        <>
          <Form.Item name="freq" label="词频" extra="0 或以下的词频不会被切成整词;常用值 100 ~ 10000" rules={[{ required: true, message: '请输入词频' }]}>
            <InputNumber min={0} max={1e9} style={{ width: '100%' }} />
          </Form.Item>
          <Form.Item name="pos" label="词性">
            <Select options={POS.map(([v, l]) => ({ value: v, label: `${v} · ${l}` }))} />
          </Form.Item>
        </>
      }
    />
  );
}
